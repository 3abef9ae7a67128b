#pragma once
// The descriptors the service starts with. Only the standard three (and a
// listener handed over on 3) are its own: whatever else a careless parent left
// open would stay open for the service's whole life, holding that file,
// socket or pipe end.

// Puts the null device on any of descriptors 0, 1 and 2 that the service was
// started without, so that nothing opened later lands there: a socket or pipe
// on 2 would otherwise receive the log lines.
void ensureStandardDescriptors();

// Closes every descriptor from `first` up. Before anything of the service's own
// is opened.
void closeInheritedDescriptors(int first);
