#pragma once
// The service's one socket path: bound at start-up, named in its log lines and
// in the texts of connection failures, and the client's default.

inline constexpr const char* kSocketPath = "/var/run/usermgmt.sock";
