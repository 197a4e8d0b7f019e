// SPDX-License-Identifier: ISC
#include "commands.h"
#include "flow_watch.h"
#include "manage.h"
#include "monitor.h"

#include <cstdint>

namespace {

// The monitor's pass over the flow queues, every two seconds.  One reading
// a pass decides: a leaf that holds busy_packets or more when it is read
// gets them, and flow queues that sent and held nothing for idle_passes
// passes in a row go back (planner.h).
constexpr std::int64_t flow_pass_ms = 2000;

// What the monitor's passes remember from one to the next.
struct tending {
	flow_memory watch;
	int last_error;
};

// A pass that cannot take the lock or open its sockets says nothing: the
// refreshes report that.  One that fails says so once, not every pass.
void tend(void *data)
{
	auto &t = *static_cast<tending *>(data);
	session s;
	if (s.error() != 0)
		return;
	flow_pass done{};
	const int err = tend_flows(s.nft, s.rt, t.watch, done);
	if (err != 0 && err != t.last_error)
		report("monitor: flow queues", err, failure_of(s));
	t.last_error = err;
}

} // namespace

int monitor_command(const subcommand &self, int argc, char **argv)
{
	if (argc > 2)
		return unexpected(self, argv[2]);
	tending t{};
	const monitor_tick tick{tend, &t, flow_pass_ms};
	const int err =
		follow_links([] { return run_changing(refresh_hooks, "refresh") == 0; },
			     [](int why) { report("monitor: reading the links", why); }, tick);
	return err != 0 ? report("monitor", err) : 0;
}
