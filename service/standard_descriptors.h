#pragma once
// Puts the null device on any of descriptors 0, 1 and 2 that the service was
// started without, so that nothing opened later lands there: a socket or pipe
// on 2 would otherwise receive the log lines.

void ensureStandardDescriptors();
