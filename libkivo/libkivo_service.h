// The node's main service, restarted after the updater has installed a new version of itself.
#pragma once

/// Prints "service restart command: %s\n" with the restart command on standard output and runs it
/// through "/bin/sh -c" with our environment. The command puts itself in the background, so this
/// returns as soon as the shell has started it; its result is not examined. PATH, the install
/// path, is not used. Thread-safe.
void libkivo_service_restart(const char *path);
