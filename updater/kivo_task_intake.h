// The intake of received tasks: every task the server sent becomes a pending task queued by the
// priority of its package, or a completed one at once (same version already installed, nothing to
// uninstall, a conflicting app, no usable manifest, a duplicate or a superseded task).
#pragma once

/// Turns every task of the received list into a task record and empties the list; saves
/// tasks.json. Takes the received list's mutex alone to take its tasks, then the pending and the
/// completed list's for the pass (manifest fetches included). Task processor thread.
void kivo_proto_task_list_process();
