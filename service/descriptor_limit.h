#pragma once
// Raises the soft limit on open descriptors to the hard limit, so that the
// connection caps, not an inherited default such as 1024, decide how many
// connections can be open.

void raiseDescriptorLimit();
