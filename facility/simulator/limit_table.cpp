// SPDX-License-Identifier: ISC
#include "limit_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Keeps a sorted vector of limits and converts it to and from text. Set and delete both find their
// place through one binary search, so they rely on the vector being in key order and leave it so.
// Parsing cuts the text into lines, turns each into an entry and gives up on the whole table at
// the first bad one. The position of a name in this array is the direction code, for writing and
// reading alike.
constexpr std::array<std::string_view, 3> direction_names{"r", "w", "rw"};

template <typename T> bool parse_field(std::string_view text, T &value)
{
	// The whole field must be one number that fits T: "80x", " 80" and, for an 8-bit T, "256" all
	// fail.
	const char *end = text.data() + text.size();
	auto [ptr, ec] = std::from_chars(text.data(), end, value);
	return ec == std::errc{} && ptr == end && !text.empty();
}

// Splits off the text up to `sep`; false when there is none.
bool take(std::string_view &rest, char sep, std::string_view &field)
{
	const std::size_t at = rest.find(sep);
	if (at == std::string_view::npos)
		return false;
	field = rest.substr(0, at);
	rest.remove_prefix(at + 1);
	return true;
}

std::optional<table_entry> parse_line(std::string_view line)
{
	std::string_view addr;
	std::string_view mask;
	std::string_view proto;
	std::string_view port;
	std::string_view dir;
	// Each call eats its field and separator, so after the fifth only the rate is left in `line`.
	if (!take(line, '/', addr) || !take(line, ' ', mask) || !take(line, ' ', proto) ||
	    !take(line, ' ', port) || !take(line, ' ', dir))
		return std::nullopt;
	table_entry e{};
	unsigned m = 0;
	std::array<char, INET_ADDRSTRLEN> dotted{};
	// At most 15 characters pass, leaving a zero byte in `dotted` to end the string for inet_pton.
	if (addr.size() >= dotted.size() || !parse_field(mask, m) || m > 32 ||
	    !parse_field(proto, e.key.proto) || !parse_field(port, e.key.port) ||
	    !parse_field(line, e.bps) || e.bps < 0)
		return std::nullopt;
	std::memcpy(dotted.data(), addr.data(), addr.size());
	in_addr a{};
	if (inet_pton(AF_INET, dotted.data(), &a) != 1)
		return std::nullopt;
	e.key.addr = ntohl(a.s_addr);
	e.key.mask = static_cast<std::uint8_t>(m);
	if ((e.key.addr & ~netmask(m)) != 0)
		return std::nullopt;
	const auto *const d = std::find(direction_names.begin(), direction_names.end(), dir);
	if (d == direction_names.end())
		return std::nullopt;
	e.key.direction = static_cast<std::int32_t>(d - direction_names.begin());
	return e;
}

// Gives the first entry not below `key`: the match if there is one, else the place where inserting
// keeps the order.
auto find_key(limit_table &table, const limit_key &key)
{
	return std::lower_bound(table.begin(), table.end(), key,
				[](const table_entry &e, const limit_key &k) { return e.key < k; });
}

} // namespace

void table_set(limit_table &table, const limit_key &key, std::int32_t bps)
{
	const auto at = find_key(table, key);
	if (at != table.end() && at->key == key)
		at->bps = bps;
	else
		table.insert(at, {key, bps});
}

bool table_delete(limit_table &table, const limit_key &key)
{
	const auto at = find_key(table, key);
	if (at == table.end() || at->key != key)
		return false;
	table.erase(at);
	return true;
}

std::string format_table(const limit_table &table)
{
	std::string text;
	for (const table_entry &e : table) {
		const in_addr a{htonl(e.key.addr)};
		std::array<char, INET_ADDRSTRLEN> dotted{};
		inet_ntop(AF_INET, &a, dotted.data(), dotted.size());
		text += dotted.data();
		text += '/' + std::to_string(e.key.mask) + ' ' + std::to_string(e.key.proto) + ' ' +
			std::to_string(e.key.port) + ' ';
		text += direction_names.at(static_cast<std::size_t>(e.key.direction));
		text += ' ' + std::to_string(e.bps) + '\n';
	}
	return text;
}

std::optional<limit_table> parse_table(std::string_view text)
{
	limit_table table;
	std::string_view line;
	while (take(text, '\n', line)) {
		const std::optional<table_entry> e = parse_line(line);
		// Strictly ascending keys rule out duplicates and let push_back keep the table sorted.
		if (!e || (!table.empty() && !(table.back().key < e->key)))
			return std::nullopt;
		table.push_back(*e);
	}
	if (!text.empty()) // a last line without its line feed: a torn write
		return std::nullopt;
	return table;
}
