// The unit that precompiles the libraries' shared headers; it defines nothing.
