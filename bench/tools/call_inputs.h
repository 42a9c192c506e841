// bench/tools/call_inputs.h: the converted arguments of one call of the array
// entry point, read back from the directory bench/bench_real_call.py writes
// (scalars.txt, the step sequences as float64, the two tensors as complex128
// of 9 components, start.c128 when the call had a start vector).  The eigen
// path is the one the package takes: real arithmetic for a real operator, a
// complex LU without refinement otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "python_api/solve_entry.h"

namespace call_inputs {

using namespace quorvane;

[[noreturn]] inline void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(2);
}

template <class T>
std::vector<T> read_raw(const std::string& path, bool required = true) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        if (required) fail("cannot read " + path);
        return {};
    }
    const std::streamsize bytes = in.tellg();
    if (bytes % static_cast<std::streamsize>(sizeof(T)) != 0) fail(path + ": size is not a whole number of values");
    std::vector<T> v(static_cast<std::size_t>(bytes) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), bytes);
    if (!in) fail("short read of " + path);
    return v;
}

inline std::map<std::string, std::string> read_scalars(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::map<std::string, std::string> out;
    std::string key, value;
    while (in >> key >> value) out[key] = value;
    return out;
}

inline const std::string& scalar(const std::map<std::string, std::string>& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end()) fail("scalars.txt has no " + key);
    return it->second;
}

inline std::uint64_t as_count(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
inline double as_real(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
inline bool as_flag(const std::string& text) { return text == "1"; }

inline std::vector<std::vector<Complex>> read_tensor(const std::string& path, std::uint64_t n) {
    const std::vector<Complex> flat = read_raw<Complex>(path);
    if (flat.size() != 9 * n) fail(path + ": expected 9 components of " + std::to_string(n) + " values");
    std::vector<std::vector<Complex>> components(9);
    for (std::size_t c = 0; c < 9; ++c) {
        components[c].assign(flat.begin() + static_cast<std::ptrdiff_t>(c * n),
                             flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    }
    return components;
}

// The eigen tolerance of the call, where the core being measured has one
// (a tree before it ignores the key: its every solve is at 1e-10).
template <class Arguments>
void set_eigen_tolerance(Arguments& a, double tolerance) {
    if constexpr (requires { a.eigen_tolerance = tolerance; }) a.eigen_tolerance = tolerance;
}

// The real LU of the call ("umfpack", "klu" or "auto"), where the core has the
// choice (RealLuChoice: Umfpack, Klu, Auto; named through the member's type so
// that a tree without it still compiles).
template <class Arguments>
void set_real_lu(Arguments& a, const std::string& text) {
    if constexpr (requires { a.real_lu; }) {
        using Choice = std::remove_reference_t<decltype(a.real_lu)>;
        if (text == "klu") a.real_lu = static_cast<Choice>(1);
        if (text == "auto") a.real_lu = static_cast<Choice>(2);
    }
}

// The arguments both entry points share, as a capture holds them (omega "None": the default).
inline SolveArguments read_call_arguments(const std::string& dir, const std::map<std::string, std::string>& s) {
    SolveArguments a;
    a.nx = as_count(scalar(s, "nx"));
    a.ny = as_count(scalar(s, "ny"));
    a.dlf_x = read_raw<double>(dir + "/dlf_x.f64");
    a.dlf_y = read_raw<double>(dir + "/dlf_y.f64");
    a.dlb_x = read_raw<double>(dir + "/dlb_x.f64");
    a.dlb_y = read_raw<double>(dir + "/dlb_y.f64");
    a.pmc_x = as_flag(scalar(s, "pmc_x"));
    a.pmc_y = as_flag(scalar(s, "pmc_y"));
    a.eps_tensor = read_tensor(dir + "/eps.c128", a.nx * a.ny);
    a.mu_tensor = read_tensor(dir + "/mu.c128", a.nx * a.ny);
    a.num_modes = as_count(scalar(s, "num_modes"));
    a.neff_guess = as_real(scalar(s, "neff_guess"));
    a.direction = scalar(s, "direction");
    a.derivative_scale = as_real(scalar(s, "derivative_scale"));
    a.npml_x = as_count(scalar(s, "npml_x"));
    a.npml_y = as_count(scalar(s, "npml_y"));
    a.profile.pml_sigma_max = as_real(scalar(s, "pml_sigma_max"));
    a.profile.pml_kappa_min = as_real(scalar(s, "pml_kappa_min"));
    a.profile.pml_kappa_max = as_real(scalar(s, "pml_kappa_max"));
    a.profile.pml_order = static_cast<std::int32_t>(std::strtol(scalar(s, "pml_order").c_str(), nullptr, 10));
    a.dmin_pml_x = as_flag(scalar(s, "dmin_pml_x"));
    a.dmin_pml_y = as_flag(scalar(s, "dmin_pml_y"));
    if (scalar(s, "omega") != "None") a.omega = as_real(scalar(s, "omega"));
    a.krylov_dim = as_count(scalar(s, "krylov_dim"));
    return a;
}

inline SolveArguments read_arguments(const std::string& dir) {
    const auto s = read_scalars(dir + "/scalars.txt");
    SolveArguments a = read_call_arguments(dir, s);
    std::vector<Complex> start = read_raw<Complex>(dir + "/start.c128", false);
    if (!start.empty()) a.initial_vector = std::move(start);
    a.eigen_path = DiagonalEigenPath::RealOrUnrefined;
    if (s.count("eigen_tolerance") != 0) set_eigen_tolerance(a, as_real(scalar(s, "eigen_tolerance")));
    if (s.count("real_lu") != 0) set_real_lu(a, scalar(s, "real_lu"));
    return a;
}

}  // namespace call_inputs
