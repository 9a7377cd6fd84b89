// Policy routing of the dialer: a routing table and source rule per live link, the table-name
// file of iproute2, and one multipath default route over all live links.
#pragma once

#include "dialer_state.h"
#include "dialer_system.h"

namespace kivo::multiple {

/// Rebuilds info.groups and info.grouped from table: every named record whose gateway holds an
/// address and that is not held out joins the group of that gateway, groups in order of creation.
void dialer_build_groups(dialer_worker_info &info, const link_table &table);

/// Brings the table-name file and the per-link tables and rules in line with the current table
/// (the known table in the first cycle, the scan table later); in later cycles it ends by making
/// the scan table the known one. Returns -1 when the new table-name file cannot be created (the
/// worker must then end), 0 otherwise.
[[nodiscard]] int dialer_route_links(dialer_system &sys, dialer_worker_info &info);

/// Checks the main table for a default route and, in the first cycle or when routes changed,
/// replaces it by a multipath route over the grouped links.
void dialer_route_default(dialer_system &sys, dialer_worker_info &info);

/// Replaces the default route at once by a multipath route over the known links that are not
/// held out, leaving the cycle's groups and marks as they were.
void dialer_route_rebuild(dialer_system &sys, dialer_worker_info &info);

}  // namespace kivo::multiple
