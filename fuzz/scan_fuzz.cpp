// SPDX-License-Identifier: ISC
// The option scan, name lookups included, on an argument vector cut from
// the input at NUL bytes (the first piece is argv[0]).  Run it where the
// hosts database is files alone: any host name is looked up.
//
// A stop must leave exactly one line on standard error, or the usage text
// after -h; a go-ahead must leave nothing and a record whose mask, port and
// protocol are in range.
#include "../tests/expected.h"
#include "options.h"
#include "report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int capture = -1;

std::string scan_stderr(int argc, char **argv, limit_options &opts, std::optional<int> &status)
{
	const int saved = dup(2);
	dup2(capture, 2);
	status = scan_options(argc, argv, opts);
	dup2(saved, 2);
	close(saved);
	std::string text(static_cast<std::size_t>(lseek(capture, 0, SEEK_CUR)), '\0');
	pread(capture, text.data(), text.size(), 0);
	ftruncate(capture, 0);
	lseek(capture, 0, SEEK_SET);
	return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	capture = memfd_create("stderr", 0);
	return capture < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Each argument in a buffer of its own, so that ASan sees a read or write
	// past any one of them.
	std::vector<std::vector<char>> pieces(1);
	for (std::size_t i = 0; i < size; ++i) {
		if (data[i] == '\0')
			pieces.emplace_back();
		else
			pieces.back().push_back(static_cast<char>(data[i]));
	}
	std::vector<char *> argv;
	for (std::vector<char> &piece : pieces) {
		piece.push_back('\0');
		argv.push_back(piece.data());
	}
	argv.push_back(nullptr);

	limit_options opts;
	std::optional<int> status;
	const std::string err =
		scan_stderr(static_cast<int>(pieces.size()), argv.data(), opts, status);
	if (status) {
		const bool one_line =
			std::count(err.begin(), err.end(), '\n') == 1 && err.back() == '\n';
		if (*status != 1 || !(one_line || err == usage_text(progname)))
			std::abort();
	} else if (!err.empty() || opts.mask < 0 || opts.mask > 32 || opts.proto > 255 ||
		   (opts.have_addr && opts.addr.sa_family != AF_INET)) {
		std::abort();
	}
	return 0;
}
