// The unit that precompiles the benchmarks' shared headers; it defines nothing.
