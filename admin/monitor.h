// SPDX-License-Identifier: ISC
// iprate-shaper monitor: follows the link events of the network namespace
// it runs in, so that the shaper's hooks and frame size keep up with the
// links without anyone running refresh.  A base chain hooked by device
// name covers only the links it names, and the frames devices' segmenter
// passes whole only frames of the largest MTU it was given; a link that
// appears, takes a new name (a by-name hook lets go of a renamed link) or
// changes its MTU calls for a refresh.
#ifndef IPRATE_ADMIN_MONITOR_H
#define IPRATE_ADMIN_MONITOR_H

#include <cstdint>

// Runs `refresh` once at the start, then once after each run of events
// that brought a link, a new name or a new MTU, the shaper's own devices
// (IFB devices of the shaper's names) aside: every event already queued
// is read before the refresh, so a burst of them costs one.  When the
// kernel drops events because the socket's queue overflowed, the links are
// read anew and a refresh follows, since a lost event may have been one of
// those.
//
// `refresh` takes the shaper's lock, reports its own failure and returns
// whether it succeeded.  One that failed, or a reading of the links that
// failed (reported through `unread`), is tried again after a second, then
// after twice as long each time, up to five minutes, or at once when
// another event calls for it, with the wait back to a second: once links
// stop changing, the last of their events is followed within seconds by a
// refresh that hooks them all.
//
// SIGTERM and SIGINT end the monitor, for the rest of the process: while
// it waits for events it returns 0; during a refresh, which may wait
// minutes for the lock, the process exits at once with status 0.
// Prints nothing; 0 after a stop, or the errno of the event socket's
// failure.
//
// Between events, `tick.run` (unless null) runs every `tick.every_ms`,
// as a refresh does: the flow queues' pass.  A tick that takes long puts
// the next one off, so that ticks take at most a 25th of the time:
// among many limits a pass reads every class, under the shaper's lock.
struct monitor_tick {
	void (*run)(void *data);
	void *data;
	std::int64_t every_ms;
};
int follow_links(bool (*refresh)(), void (*unread)(int err), const monitor_tick &tick);

#endif
