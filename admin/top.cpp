// SPDX-License-Identifier: ISC
#include "top.h"

#include "lines.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>

namespace {

// Turns successive readings of the limits' counters into per-second rates and prints them as
// blocks, busiest first. run_top takes one reading as a baseline, then in each round waits, reads
// into the other of two buffers, has top_rows match the two readings by key, and hands the rows to
// print_top_block. The signal handler only sets the flag below; wait_for_quit and run_top poll it,
// so a stop leaves by the loop's ordinary way out and the terminal is put back.
volatile std::sig_atomic_t stopped = 0;

void on_stop(int /*sig*/)
{
	stopped = 1;
}

std::uint64_t per_second(std::uint64_t now, std::uint64_t before, long ms)
{
	// Counters from zero again: the limit was made anew within the
	// interval, and what it has is all it passed since.
	const std::uint64_t delta = now >= before ? now - before : now;
	// 3000 bytes over 1500 ms give 3000 * 1000 / 1500 = 2000 a second. An interval of 0 ms, or a
	// negative one, gives 0 rather than a division by zero.
	return ms > 0 ? delta * 1000 / static_cast<std::uint64_t>(ms) : 0;
}

// Bytes, or anything else, in four or five characters: 950, 1.5K, 12.0M.
void human(std::uint64_t v, char *buf, std::size_t len)
{
	const char units[] = "KMGTPE";
	if (v < 1024) {
		std::snprintf(buf, len, "%" PRIu64, v);
		return;
	}
	double x = static_cast<double>(v) / 1024;
	int u = 0;
	// The bound on `u` keeps it within the six letters of `units`. 1536 never enters the loop and
	// prints as 1.5K; 3 MiB goes round once and prints as 3.0M.
	while (x >= 1024 && u < 5) {
		x /= 1024;
		++u;
	}
	std::snprintf(buf, len, x < 100 ? "%.1f%c" : "%.0f%c", x, units[u]);
}

// The share of its limit a row passed, in percent; "-" for a rate of 0,
// which passes nothing.
void share(const top_row &r, char *buf, std::size_t len)
{
	if (r.limit->bps <= 0) {
		std::snprintf(buf, len, "-");
		return;
	}
	std::snprintf(buf, len, "%.1f",
		      100.0 * static_cast<double>(r.rate) / static_cast<double>(r.limit->bps));
}

long elapsed_ms(const timespec &from, const timespec &to)
{
	// The nanosecond part may be negative and then takes back from the seconds: from 1.9 s to 3.1
	// s is 2000 - 800 = 1200 ms.
	return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The terminal in the state that hands over each key as it is typed,
// unechoed, and the state to put back.
struct raw_terminal {
	bool on = false;
	termios saved{};
	void enter()
	{
		if (tcgetattr(STDIN_FILENO, &saved) != 0)
			return;
		termios raw = saved;
		raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
		// With both at 0 a read returns at once, even when nothing was typed.
		raw.c_cc[VMIN] = 0;
		raw.c_cc[VTIME] = 0;
		// `on` is set only once the old state was saved and the new one taken, so leave() never
		// writes back a state that was not read.
		on = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
	}
	void leave() const
	{
		if (on)
			tcsetattr(STDIN_FILENO, TCSANOW, &saved);
	}
};

// Waits `ms`, or less when a key came: true when it was 'q'.  Without a
// terminal it only waits.
bool wait_for_quit(long ms, bool keys)
{
	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);
		// Measured from the start each time round, so that other keys, or a poll cut short, do not
		// lengthen the wait.
		const long left = ms - elapsed_ms(start, now);
		if (left <= 0 || stopped != 0)
			return false;
		pollfd p{STDIN_FILENO, POLLIN, 0};
		// With no keys to watch, poll is given no descriptors and only sleeps. The cap keeps the
		// value within an int; a longer wait takes several rounds. A signal makes poll fail, and
		// the next round sees `stopped`.
		const int n = poll(&p, keys ? 1 : 0, static_cast<int>(std::min(left, 60000L)));
		if (n <= 0 || (p.revents & POLLIN) == 0)
			continue;
		char c = 0;
		if (read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q'))
			return true;
	}
}

int screen_rows()
{
	winsize w{};
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_row == 0)
		return 24;
	return w.ws_row;
}

} // namespace

bool top_rows(const vec<listed_limit> &before, const vec<listed_limit> &now, long ms,
	      vec<top_row> &out)
{
	out.clear();
	int b = 0;
	for (const listed_limit &l : now) {
		// Both readings are in key order, so `b` only moves forward and one pass matches them.
		// Limits that are gone since `before` are stepped over and get no row.
		while (b < before.size() && before[b].key < l.key)
			++b;
		const bool seen = b < before.size() && before[b].key == l.key;
		const limit_stats old = seen ? before[b].stats : limit_stats{};
		// The row points into `now`, so it holds only as long as that reading is left unchanged.
		const top_row r{&l, per_second(l.stats.passed_bytes, old.passed_bytes, ms),
				per_second(l.stats.dropped_packets, old.dropped_packets, ms)};
		if (!out.push(r))
			return false;
	}
	// Stable, so that limits with equal rates, idle ones above all, stay in key order from block
	// to block.
	std::stable_sort(out.begin(), out.end(),
			 [](const top_row &x, const top_row &y) { return x.rate > y.rate; });
	return true;
}

void print_top_block(std::FILE *out, const vec<top_row> &rows, std::time_t at, int max_rows)
{
	std::uint64_t rate = 0;
	std::uint64_t drops = 0;
	std::uint64_t queued = 0;
	// The totals take in every row, also those that `max_rows` keeps off the screen.
	for (const top_row &r : rows) {
		rate += r.rate;
		drops += r.drops;
		queued += r.limit->stats.queued_bytes;
	}
	char when[16] = "";
	tm local{};
	if (localtime_r(&at, &local) != nullptr)
		std::strftime(when, sizeof when, "%H:%M:%S", &local);
	char total[16];
	char waiting[16];
	human(rate, total, sizeof total);
	human(queued, waiting, sizeof waiting);
	std::fprintf(out,
		     "iprate-shaper top - %s - %d limits, passing %s/s, dropping %" PRIu64
		     "/s, %s queued\n",
		     when, rows.size(), total, drops, waiting);
	std::fprintf(out, "%7s %7s %8s %7s  %s\n", "RATE/s", "%LIMIT", "DROPS/s", "QUEUED",
		     "LIMIT");
	for (int i = 0; i < rows.size() && (max_rows < 0 || i < max_rows); ++i) {
		const top_row &r = rows[i];
		char line[128];
		char passed[16];
		char pct[16];
		char held[16];
		format_line(r.limit->key, r.limit->bps, line, sizeof line);
		human(r.rate, passed, sizeof passed);
		share(r, pct, sizeof pct);
		human(r.limit->stats.queued_bytes, held, sizeof held);
		std::fprintf(out, "%7s %7s %8" PRIu64 " %7s  %s\n", passed, pct, r.drops, held,
			     line);
	}
}

int run_top(const top_options &opts, top_reader read_now, void *data)
{
	struct sigaction sa {};
	// The flags stay 0, without SA_RESTART, so a signal can break off a blocking call instead of
	// having it resumed.
	sa.sa_handler = on_stop;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	const bool screen = !opts.batch && isatty(STDOUT_FILENO) != 0;
	raw_terminal term;
	if (screen && isatty(STDIN_FILENO) != 0)
		term.enter();
	vec<listed_limit> readings[2];
	vec<top_row> rows;
	int cur = 0;
	timespec last{};
	int err = read_now(data, readings[cur]);
	clock_gettime(CLOCK_MONOTONIC, &last);
	for (long shown = 0; err == 0 && (opts.count == 0 || shown < opts.count); ++shown) {
		if (wait_for_quit(opts.delay_ms, term.on) || stopped != 0)
			break;
		// Flips between 0 and 1: the new reading overwrites the older buffer, and `cur ^ 1` is
		// then the previous one.
		cur ^= 1;
		if ((err = read_now(data, readings[cur])) != 0) {
			// A stop that broke off a reading is a stop.
			if (stopped != 0)
				err = 0;
			break;
		}
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (!top_rows(readings[cur ^ 1], readings[cur], elapsed_ms(last, now), rows)) {
			err = ENOMEM;
			break;
		}
		last = now;
		if (screen)
			std::fputs("\033[H\033[2J", stdout);
		else if (shown > 0)
			std::fputs("\n", stdout);
		// Two heading lines, and one left for the cursor after the last newline: 24 rows on the
		// terminal show 21 limits.
		print_top_block(stdout, rows, std::time(nullptr), screen ? screen_rows() - 3 : -1);
		if (std::fflush(stdout) != 0)
			err = errno != 0 ? errno : EIO;
	}
	term.leave();
	return err;
}
