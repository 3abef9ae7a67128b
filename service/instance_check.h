#pragma once
// Whether another instance serves at the socket path: a connect that is
// accepted, or that finds the listen queue full, means a live listener; a
// refusal or no file means none (a socket file left by an instance that ended
// is stale and may go).

bool someoneAccepts(const char* path);
