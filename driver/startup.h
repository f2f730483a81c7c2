// Bringing the mailbox connector up for the whole process.
#pragma once

// Configures the trace log, creates the connector (unless one exists),
// checks the connection and caches the four mailbox settings. 0 when the
// connection check passed or the process was already connected; -3 when the
// component is not registered; -1 when it cannot be created otherwise; else
// the code the connection check returned.
int StartConnector();

// 1 when errored messages are due to be restored, at most once every 300
// seconds across all driver objects; the next restore is then 300 seconds on.
int IsRestoreDue();
