// SPDX-License-Identifier: ISC
#include "metrics.h"

#include "lines.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>

namespace {

// One family: what it counts, and the field of a limit that holds it, in
// millionths where `micro` (Prometheus' base unit, seconds, from
// microseconds).
struct family {
	const char *name;
	const char *type;
	const char *help;
	// A plain function pointer, so a lambda in the table can't capture anything.
	std::uint64_t (*value)(const listed_limit &);
	bool micro = false;
};

// Printed in this order. The help goes out as it stands, so it must hold no newline or backslash,
// which the format wants escaped.
const family families[]{
	{"iprate_limit_rate_bytes_per_second", "gauge",
	 "The rate the limit holds its traffic to, in bytes per second.",
	 [](const listed_limit &l) { return static_cast<std::uint64_t>(l.bps); }},
	{"iprate_passed_bytes_total", "counter", "Bytes the limit's queues passed.",
	 [](const listed_limit &l) { return l.stats.passed_bytes; }},
	{"iprate_passed_packets_total", "counter", "Packets the limit's queues passed.",
	 [](const listed_limit &l) { return l.stats.passed_packets; }},
	{"iprate_dropped_packets_total", "counter",
	 "Packets the limit dropped, by its queues and its policer.",
	 [](const listed_limit &l) { return l.stats.dropped_packets; }},
	{"iprate_policed_bytes_total", "counter",
	 "Bytes the limit's policer dropped, of traffic it does not queue.",
	 [](const listed_limit &l) { return l.stats.policed_bytes; }},
	{"iprate_queued_bytes", "gauge", "Bytes waiting in the limit's queues now.",
	 [](const listed_limit &l) { return l.stats.queued_bytes; }},
	{"iprate_queue_delay_seconds", "gauge",
	 "How long what the limit's queues hold now takes to leave at its rate.",
	 [](const listed_limit &l) { return l.stats.delay_us; }, true},
	{"iprate_flow_queues", "gauge",
	 "The limit's flow queues, given while it is busy; 0 without.",
	 [](const listed_limit &l) { return std::uint64_t{l.stats.flow_queues}; }},
	{"iprate_busy_flows", "gauge", "The limit's flow queues that hold packets now.",
	 [](const listed_limit &l) { return std::uint64_t{l.stats.busy_flows}; }},
};

void print_sample(std::FILE *out, const family &f, const listed_limit &l)
{
	// Whole numbers throughout, so no digit of a large counter is lost to floating point. In
	// millionths, 1234567 gives "1.234567" and 50 gives "0.000050", the padding keeping the zeros
	// after the point.
	const std::uint64_t value = f.value(l);
	char number[32];
	if (f.micro)
		std::snprintf(number, sizeof number, "%" PRIu64 ".%06" PRIu64, value / 1000000,
			      value % 1000000);
	else
		std::snprintf(number, sizeof number, "%" PRIu64, value);
	char addr[INET6_ADDRSTRLEN];
	format_addr(l.key, addr, sizeof addr);
	// A joint limit's every prefix in one label, bare as top shows keys:
	// its first is the address and mask.
	char prefixes[key_text_len + 16] = "";
	// A limit of one prefix gets no such label.
	if (l.also_count > 0) {
		char bare[key_text_len];
		format_key(l.key, l.also, l.also_count, key_form::bare, bare, sizeof bare);
		*std::strchr(bare, ' ') = '\0';
		// The label's name, '=', comma and quotes take 12 characters of the 16 added to the key's
		// length.
		std::snprintf(prefixes, sizeof prefixes, ",prefixes=\"%s\"", bare);
	}
	std::fprintf(out,
		     "%s{address=\"%s\",mask=\"%u\",protocol=\"%u\",port=\"%u\","
		     "direction=\"%s\"%s} %s\n",
		     f.name, addr, l.key.mask, l.key.proto, l.key.port,
		     direction_name(l.key.direction), prefixes, number);
}

} // namespace

void print_metrics(std::FILE *out, const void *what)
{
	const auto &in = *static_cast<const metrics_input *>(what);
	const vec<listed_limit> &limits = *in.limits;
	// Written even where there are no limits, as a plain 0.
	std::fprintf(out,
		     "# HELP iprate_limits The shaper's limits installed.\n"
		     "# TYPE iprate_limits gauge\n"
		     "iprate_limits %d\n",
		     limits.size());
	// Families outside and limits inside, since the format wants all samples of one metric
	// together under its HELP and TYPE. Without limits those two lines stand alone.
	for (const family &f : families) {
		std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
		for (const listed_limit &l : limits)
			print_sample(out, f, l);
	}
	// By the shaper's side, not a limit's: these packets found no limit's
	// class.  The kernel counts them for the life of the devices.
	std::fprintf(
		out,
		"# HELP iprate_unqueued_packets_total Packets the shaper's devices sent on past "
		"every limit, their class not there; 0 unless something is wrong.\n"
		"# TYPE iprate_unqueued_packets_total counter\n"
		"iprate_unqueued_packets_total{direction=\"r\"} %" PRIu64 "\n"
		"iprate_unqueued_packets_total{direction=\"w\"} %" PRIu64 "\n",
		in.unqueued[0], in.unqueued[1]);
}
