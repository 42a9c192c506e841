# The two commands of the README go through scripts/setup.sh, which installs
# whatever is missing (Debian packages, the virtual environment, the package).
.PHONY: demo test bench

demo:
	@./scripts/setup.sh
	@.venv/bin/python examples/strip_waveguide.py

test:
	@./scripts/test.sh

bench:
	@./scripts/setup.sh
	@.venv/bin/python bench/run.py
