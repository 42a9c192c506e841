# The two commands of the README go through scripts/setup.sh, which installs
# whatever is missing (Debian packages, the virtual environment, the package).
.PHONY: demo test bench bench-peers wheel test-wheel docs

demo:
	@./scripts/setup.sh
	@.venv/bin/python examples/strip_waveguide.py

test:
	@./scripts/test.sh

# All benchmarks (about 20 minutes) into bench/results.md.
bench:
	@./scripts/bench.sh

# Time to accuracy against femwell and EMpy (bench/peers/.venv), side by side in one run
# (about 8 minutes): the peers, quorvane, then the table.
bench-peers:
	@./scripts/setup.sh
	@bench/peers/setup.sh
	@bench/peers/.venv/bin/python bench/peers/run_peers.py
	@.venv/bin/python bench/peers/run_quorvane.py
	@python3 bench/peers/time_to_accuracy.py

# A binary wheel that installs with pip alone (dist/), its native libraries bundled.
wheel:
	@./scripts/build_wheel.sh

# Builds the wheel, installs it into a fresh venv and checks it stands on its own.
test-wheel:
	@./scripts/test_wheel.sh

# The documentation site (docs/_build/html): Sphinx, warnings as errors, the gallery
# executed; then headless Chromium checks the pages render with their figures.
docs:
	@./scripts/docs.sh --browser
