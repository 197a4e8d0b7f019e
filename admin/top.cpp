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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns successive readings of the limits' counters into per-second rates and prints them as
// blocks, busiest first. run_top takes one reading as a baseline, then in each round waits, reads
// into the other of two buffers, has top_rows match the two readings by key, and hands the rows to
// print_top_block. The signal handler only sets the flag below; wait_for_quit and run_top poll it,
// so a stop leaves by the loop's ordinary way out and the terminal is put back.
volatile std::sig_atomic_t stopped = 0;

void on_top_signal(int /*sig*/)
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

// A rate or an amount in at most five characters, by one rule: the
// largest unit that keeps the number under 1000, and three figures at
// most, so that one flow keeps one unit: 950, 9.77K, 97.7K, 977K, 1.00M.
// Bytes count in 1024s; bits, as iftop shows them, in 1000s, with a b.
void human(std::uint64_t v, bool bits, char *buf, std::size_t len)
{
	static const char *const byte_units[]{"", "K", "M", "G", "T", "P", "E"};
	static const char *const bit_units[]{"b", "kb", "Mb", "Gb", "Tb", "Pb", "Eb"};
	const double base = bits ? 1000 : 1024;
	double x = static_cast<double>(v) * (bits ? 8 : 1);
	int u = 0;
	while (x >= 999.5 && u < 6) {
		x /= base;
		++u;
	}
	const char *unit = bits ? bit_units[u] : byte_units[u];
	const char *form = u == 0 || x >= 99.95 ? "%.0f%s" : x >= 9.995 ? "%.1f%s" : "%.2f%s";
	std::snprintf(buf, len, form, x, unit);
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

// One line, cut to `width` characters.
[[gnu::format(printf, 3, 4)]] void put_line(std::FILE *out, int width, const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	const int n = std::vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	const int len = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
	std::fwrite(line, 1, static_cast<std::size_t>(std::min(len, std::max(width, 1))), out);
	std::fputc('\n', out);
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

// Waits `ms`, or less when a key came: the key, or 0 when the time ran
// out or a stop came.  Without a terminal it only waits.
char wait_for_key(long ms, bool keys)
{
	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);
		const long left = ms - elapsed_ms(start, now);
		if (left <= 0 || stopped != 0)
			return 0;
		pollfd p{STDIN_FILENO, POLLIN, 0};
		const int n = poll(&p, keys ? 1 : 0, static_cast<int>(std::min(left, 60000L)));
		if (n <= 0 || (p.revents & POLLIN) == 0)
			continue;
		char c = 0;
		if (read(STDIN_FILENO, &c, 1) == 1 && c != 0)
			return c;
	}
}

int screen_rows()
{
	winsize w{};
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_row == 0)
		return 24;
	return w.ws_row;
}

// The counter columns, left to right.  As the width shrinks they go from
// the right, so that the rate, which orders the rows, goes last.
enum top_column {
	col_rate,
	col_share,
	col_limit,
	col_drops,
	col_queued,
	col_delay,
	col_flows,
	top_columns
};

struct column_head {
	const char *name;
	int width;
};

constexpr column_head column_heads[top_columns]{{"RATE/s", 7},  {"%LIMIT", 6}, {"LIMIT/s", 7},
						{"DROPS/s", 8}, {"QUEUED", 7}, {"DELAY", 6},
						{"FLOWS", 5}};

// What a block's rows show: the first `columns` counter columns, and the
// key in `form`.
struct top_layout {
	int columns;
	key_form form;
};

// The width of a row with the first `columns` columns and a key `key`
// wide: each column and a space, a second space before the key.
int row_width(int columns, int key)
{
	int w = columns > 0 ? 1 : 0;
	for (int c = 0; c < columns; ++c)
		w += column_heads[c].width + 1;
	return w + key;
}

// The widest key of `rows` in `form`, or of the head "KEY".
int widest_key(const vec<top_row> &rows, key_form form)
{
	int widest = 3;
	for (const top_row &r : rows) {
		char key[key_text_len];
		format_key(r.limit->key, r.limit->also, r.limit->also_count, form, key, sizeof key);
		widest = std::max(widest, static_cast<int>(std::strlen(key)));
	}
	return widest;
}

// Every key stays whole, so that two limits never look alike.  Every
// column with the keys as save writes them when that fits; else the keys
// bare, as many columns as fit beside them.  The widest key of all the
// rows decides, shown or not, so the columns stay put while rows move.
top_layout choose_layout(const vec<top_row> &rows, int width)
{
	if (row_width(top_columns, widest_key(rows, key_form::options)) <= width)
		return {top_columns, key_form::options};
	const int bare = widest_key(rows, key_form::bare);
	int columns = top_columns;
	while (columns > 0 && row_width(columns, bare) > width)
		--columns;
	return {columns, key_form::bare};
}

// A row's text, built a column at a time.
struct row_text {
	char text[224];
	std::size_t used;
};

[[gnu::format(printf, 2, 3)]] void add(row_text &row, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = std::vsnprintf(row.text + row.used, sizeof row.text - row.used, fmt, ap);
	va_end(ap);
	row.used =
		std::min(row.used + static_cast<std::size_t>(std::max(n, 0)), sizeof row.text - 1);
}

// The columns of `layout` from `cells`, then the key.
void put_row(std::FILE *out, const top_layout &layout, const char *const *cells, const char *key)
{
	row_text row{"", 0};
	for (int c = 0; c < layout.columns; ++c)
		add(row, "%*s ", column_heads[c].width, cells[c]);
	add(row, "%s%s", layout.columns > 0 ? " " : "", key);
	std::fwrite(row.text, 1, row.used, out);
	std::fputc('\n', out);
}

} // namespace

bool top_rows(const vec<listed_limit> &before, const vec<listed_limit> &now, long ms,
	      vec<top_row> &out)
{
	out.clear();
	int b = 0;
	for (const listed_limit &l : now) {
		while (b < before.size() && before[b].key < l.key)
			++b;
		const bool seen = b < before.size() && before[b].key == l.key;
		const limit_stats old = seen ? before[b].stats : limit_stats{};
		const limit_stats old_own = seen ? before[b].own : limit_stats{};
		const top_row r{&l, per_second(l.stats.passed_bytes, old.passed_bytes, ms),
				per_second(l.stats.dropped_packets, old.dropped_packets, ms),
				per_second(l.own.passed_bytes, old_own.passed_bytes, ms),
				per_second(l.own.dropped_packets, old_own.dropped_packets, ms)};
		if (!out.push(r))
			return false;
	}
	std::stable_sort(out.begin(), out.end(),
			 [](const top_row &x, const top_row &y) { return x.rate > y.rate; });
	return true;
}

void print_top_block(std::FILE *out, const vec<top_row> &rows, std::time_t at, const top_view &view)
{
	std::uint64_t rate = 0;
	std::uint64_t drops = 0;
	std::uint64_t queued = 0;
	for (const top_row &r : rows) {
		rate += r.own_rate;
		drops += r.own_drops;
		queued += r.limit->own.queued_bytes;
	}
	char when[16] = "";
	tm local{};
	if (localtime_r(&at, &local) != nullptr)
		std::strftime(when, sizeof when, "%H:%M:%S", &local);
	char total[16];
	char waiting[16];
	human(rate, view.bits, total, sizeof total);
	human(queued, false, waiting, sizeof waiting);
	put_line(out, view.width,
		 "top - %s - %d limits, passing %s/s, dropping %" PRIu64 "/s, %s queued", when,
		 rows.size(), total, drops, waiting);
	if (view.keys)
		put_line(out, view.width, "keys: q quits, h shows or hides this line");
	const top_layout layout = choose_layout(rows, view.width);
	const char *names[top_columns];
	for (int c = 0; c < top_columns; ++c)
		names[c] = column_heads[c].name;
	put_row(out, layout, names, "KEY");
	for (int i = 0; i < rows.size() && (view.rows < 0 || i < view.rows); ++i) {
		const top_row &r = rows[i];
		char key[key_text_len];
		char passed[16];
		char pct[16];
		char limit[16];
		char dropped[24];
		char held[16];
		format_key(r.limit->key, r.limit->also, r.limit->also_count, layout.form, key,
			   sizeof key);
		human(r.rate, view.bits, passed, sizeof passed);
		share(r, pct, sizeof pct);
		human(static_cast<std::uint64_t>(std::max(r.limit->bps, 0)), view.bits, limit,
		      sizeof limit);
		std::snprintf(dropped, sizeof dropped, "%" PRIu64, r.drops);
		human(r.limit->stats.queued_bytes, false, held, sizeof held);
		char delay[16];
		format_delay(r.limit->stats.delay_us, delay, sizeof delay);
		// The busy flows of a limit with flow queues; "-" for one without.
		char flows[16] = "-";
		if (r.limit->stats.flow_queues > 0)
			std::snprintf(flows, sizeof flows, "%u", r.limit->stats.busy_flows);
		const char *const cells[top_columns]{passed, pct,   limit, dropped,
						     held,   delay, flows};
		put_row(out, layout, cells, key);
	}
}

int top_width()
{
	const char *columns = std::getenv("COLUMNS");
	char *end = nullptr;
	const long n = columns != nullptr ? std::strtol(columns, &end, 10) : 0;
	if (columns != nullptr && *columns != '\0' && *end == '\0' && n > 0 && n <= 4096)
		return static_cast<int>(n);
	winsize w{};
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
		return w.ws_col;
	return 80;
}

int run_top(const top_options &opts, top_reader read_now, void *data)
{
	struct sigaction sa {};
	sa.sa_handler = on_top_signal;
	if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0)
		return errno;
	const bool screen = !opts.batch && isatty(STDOUT_FILENO) != 0;
	raw_terminal term;
	if (screen && isatty(STDIN_FILENO) != 0)
		term.enter();
	vec<listed_limit> readings[2];
	vec<limit_key> also[2]; // each reading's joint limits' prefixes
	vec<top_row> rows;
	top_view view{-1, 80, opts.bits, false};
	int cur = 0;
	timespec last{};
	int err = read_now(data, readings[cur], also[cur]);
	clock_gettime(CLOCK_MONOTONIC, &last);
	bool drawn = false;
	for (long shown = 0; err == 0 && (opts.count == 0 || shown < opts.count);) {
		const char key = wait_for_key(opts.delay_ms, term.on);
		if (key == 'q' || key == 'Q' || stopped != 0)
			break;
		const bool redraw = key == 'h' || key == 'H';
		view.keys = view.keys != redraw;
		if (!redraw) {
			cur ^= 1;
			if ((err = read_now(data, readings[cur], also[cur])) != 0) {
				// A stop that broke off a reading is a stop.
				if (stopped != 0)
					err = 0;
				break;
			}
			timespec now{};
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (!top_rows(readings[cur ^ 1], readings[cur], elapsed_ms(last, now),
				      rows)) {
				err = ENOMEM;
				break;
			}
			last = now;
		} else if (!drawn) {
			continue;
		}
		view.width = top_width();
		// The head, the keys when shown, the column heads, and a last
		// line the cursor rests on.
		view.rows = screen ? std::max(screen_rows() - 3 - (view.keys ? 1 : 0), 0) : -1;
		if (screen)
			std::fputs("\033[H\033[2J", stdout);
		else if (shown > 0)
			std::fputs("\n", stdout);
		print_top_block(stdout, rows, std::time(nullptr), view);
		if (std::fflush(stdout) != 0)
			err = errno != 0 ? errno : EIO;
		drawn = true;
		if (!redraw)
			++shown;
	}
	term.leave();
	return err;
}
