// The one order in which the daemon's threads take the mutexes of its lists. A thread that holds
// several takes them top to bottom and never takes one above a mutex it already holds:
//
//   1. kivo_pending_task_list      task processor (steps, intake), task report
//   2. kivo_completed_task_list    task processor, task report
//   3. kivo_proto_task_list        update check (loop thread, command listener), intake
//   4. kivo_package_list           task processor only
//   5. a package sub-list          task processor only
//   6. kivo_app_list               everyone, always briefly: lookups, flag changes, apps.json saves
//
// The app list is innermost because the loop thread and the command listener take it alone and
// must never wait for a download or a control script; the package registry is taken around it
// (steps, finishing, version updates, the main-app check, the manifest fetch). Leaf mutexes (the
// installed-path index, the log buffer, an event thread's record, the request URLs) are taken
// under any of these and take none themselves.
#pragma once
