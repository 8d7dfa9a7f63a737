// Where a test finds the source and build trees: ZQ_SOURCE_DIR and ZQ_BINARY_DIR, which the test
// environment sets before main unless the caller set them. Only that one file knows the trees'
// paths, so the compiled tests (and their precompiled header) are the same in every checkout and
// the compiler cache serves them across checkouts.
#pragma once

#include <string>

namespace TestSupport {

std::string SourceDir();
std::string BinaryDir();

} // namespace TestSupport
