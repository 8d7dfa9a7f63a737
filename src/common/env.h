#pragma once

// Environment switches and numbers of the GPU layer. Both functions read the variable at the moment
// of the call and cache nothing: a caller that wants a once-per-process value keeps its own copy.

#include "common/types.h"

/// The variable as a base-10 integer (leading blanks and a sign accepted, reading stops at the
/// first non-digit). Unset gives `default_value`; empty or not beginning with a number gives 0.
s64 GetEnvInt(const char* name, s64 default_value);

/// Unset gives `default_value`; set gives true exactly when the first character is '1', 'y' or 't'
/// (an empty value is false).
bool GetEnvBool(const char* name, bool default_value);
