// SPDX-License-Identifier: ISC
#include "commands.h"
#include "files.h"
#include "lines.h"
#include "manage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Prints the installed limits as text, as one JSON array, or through print_save. Both commands
// enter list_words, which turns the words into flags for list. That reads every limit into its
// vectors through read_listing, then formats them one at a time. Output starts only after the
// whole read has succeeded, so a failed read leaves standard output empty, with no half-open
// array.
void print_json(const listed_limit &l, bool stats, bool first)
{
	const char *d = direction_name(l.key.direction);
	char addr[INET6_ADDRSTRLEN];
	format_addr(l.key, addr, sizeof addr);
	std::printf("%s{\"address\":\"%s\",\"mask\":%u,\"protocol\":%u,\"port\":%u,"
		    "\"direction\":\"%s\",\"rate\":%d",
		    first ? "" : ",", addr, l.key.mask, l.key.proto, l.key.port, d, l.bps);
	// A joint limit's every prefix, its first the address and mask above.
	if (l.also_count > 0) {
		std::printf(R"(,"prefixes":[)");
		// Runs also_count + 1 times, as the first prefix is the key itself: with also_count 2, n =
		// 0 takes l.key, and n = 1 and 2 take also[0] and also[1].
		for (int n = 0; n <= l.also_count; ++n) {
			const limit_key &k = n == 0 ? l.key : l.also[n - 1];
			format_addr(k, addr, sizeof addr);
			std::printf(R"(%s{"address":"%s","mask":%u})", n == 0 ? "" : ",", addr,
				    k.mask);
		}
		std::printf("]");
	}
	// Without stats the counter keys are left out, not written as zeros.
	if (stats)
		std::printf(",\"passed_bytes\":%" PRIu64 ",\"passed_packets\":%" PRIu64
			    ",\"dropped_packets\":%" PRIu64 ",\"policed_bytes\":%" PRIu64
			    ",\"queued_bytes\":%" PRIu64 ",\"queue_delay_us\":%" PRIu64
			    ",\"flow_queues\":%u,\"busy_flows\":%u",
			    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
			    l.stats.policed_bytes, l.stats.queued_bytes, l.stats.delay_us,
			    l.stats.flow_queues, l.stats.busy_flows);
	std::printf("}");
}

void print_text(const listed_limit &l, bool stats)
{
	char line[key_text_len + 16];
	format_line(l.key, l.also, l.also_count, l.bps, line, sizeof line);
	std::printf("%s\n", line);
	if (!stats)
		return;
	char delay[16];
	format_delay(l.stats.delay_us, delay, sizeof delay);
	std::printf("\tpassed %" PRIu64 " bytes %" PRIu64 " packets, dropped %" PRIu64
		    " packets (policed %" PRIu64 " bytes), queued %" PRIu64 " bytes, delay %s",
		    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
		    l.stats.policed_bytes, l.stats.queued_bytes, delay);
	// A limit with no flow queues ends its line at the delay.
	if (l.stats.flow_queues > 0)
		std::printf(", %u flow queues, %u busy", l.stats.flow_queues, l.stats.busy_flows);
	std::printf("\n");
}

// The limits, read under the lock, which goes with the session on return:
// a reader that stalls the output (a pager left open, a pipe into a
// sleeping process) holds up no change.
int read_listing(bool stats, const char *what, vec<listed_limit> &limits, vec<limit_key> &also,
		 std::uint64_t (&unqueued)[2])
{
	session s{lock_use::read};
	// Reported here, while the session that failure_of needs still exists; the caller only tests
	// for nonzero.
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	if (const int err = read_limits(s.nft, s.rt, stats, limits, also, unqueued))
		return report(what, err, failure_of(s));
	return 0;
}

int list(bool stats, bool json, bool save)
{
	vec<listed_limit> limits;
	vec<limit_key> also;
	std::uint64_t unqueued[2]{};
	if (read_listing(stats, save ? "save" : "list", limits, also, unqueued) != 0)
		return 1;
	// Returns before the JSON and counter branches, so a save holds nothing but print_save's
	// output.
	if (save) {
		print_save(stdout, limits);
		return finish_output();
	}
	if (json)
		std::printf("[");
	// Only index 0 goes without a leading comma; with no limits the JSON is still a valid "[]".
	for (int i = 0; i < limits.size(); ++i) {
		if (json)
			print_json(limits[i], stats, i == 0);
		else
			print_text(limits[i], stats);
	}
	if (json)
		std::printf("]\n");
	else if (stats)
		// A comment, as restore reads one: what passed every limit.
		std::printf("# unqueued %" PRIu64 " packets read, %" PRIu64 " written\n",
			    unqueued[0], unqueued[1]);
	return finish_output();
}

// list's -s and -j; save takes no words.
int list_words(const subcommand &self, int argc, char **argv, bool save)
{
	bool stats = false;
	bool json = false;
	// Words start at argv[2]. A repeated option changes nothing, while a combined "-sj" matches
	// neither and is refused.
	for (int i = 2; i < argc; ++i) {
		if (!save && std::strcmp(argv[i], "-s") == 0)
			stats = true;
		else if (!save && std::strcmp(argv[i], "-j") == 0)
			json = true;
		else
			return unexpected(self, argv[i]);
	}
	return list(stats, json, save);
}

} // namespace

int list_command(const subcommand &self, int argc, char **argv)
{
	return list_words(self, argc, argv, false);
}

int save_command(const subcommand &self, int argc, char **argv)
{
	return list_words(self, argc, argv, true);
}
