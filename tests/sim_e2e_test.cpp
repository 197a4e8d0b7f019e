// SPDX-License-Identifier: ISC
// The built tool, unmodified, against the simulator preloaded in front of it.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// One run of the tool. Both status and err are compared in full, so an empty err demands a silent
// standard error; standard output must be empty for each run and has no field here.
struct step {
	std::vector<std::string> args; // after argv[0]
	int status;
	const char *err;
	const char *fault = nullptr; // IPRATE_SIM_ERRNO for this run
};

// The steps of a case share one folder, so each run starts from the table the one before it left.
// requests is the sum over the steps and counts refused requests and deletes that found nothing:
// set, delete, delete again makes 3.
struct sim_case {
	const char *name;
	const char *before; // the table before the first run
	std::vector<step> steps;
	const char *after;    // the table after the last; null: as before
	std::size_t requests; // requests that reached the facility
};

// A line of the table holds the block, protocol, port, direction and rate in bytes, so worked_args
// with "-b 1k" must give "6 80 r 1024". The closing newline is part of the format: a last line
// without one is refused as torn.
constexpr const char *worked = "192.168.1.0/24 6 80 r 1024\n";
constexpr const char *other = "10.0.0.0/8 0 0 w 100\n";
// Must stay above cases, whose initializer copies it: objects in one file are built in the order
// they are defined.
const std::vector<std::string> worked_args{"-i", "192.168.1.0/24", "-p", "tcp/80", "-t", "r"};

// The left side is taken by value, so worked_args itself never grows. A bare braced list cannot be
// an operand, which is why callers spell out the vector type on the right.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Rows may repeat an option: worked_args already says "-t r", and the row that adds "-t w" relies
// on the later one winning. A delete that finds nothing still exits with 0 and no message, so only
// the unchanged table and the request count tell it from a refusal.
const sim_case cases[] = {
	{"set, then delete, then the same delete again",
	 "",
	 {{worked_args + std::vector<std::string>{"-b", "1k"}, 0, ""},
	  {worked_args + std::vector<std::string>{"-d"}, 0, ""},
	  {worked_args + std::vector<std::string>{"-d"}, 0, ""}},
	 "",
	 3},
	{"a set replaces the rate",
	 other,
	 {{{"-i", "10.0.0.0/8", "-b", "2k"}, 0, ""}},
	 "10.0.0.0/8 0 0 w 2048\n",
	 1},
	{"one table, one sorted text",
	 worked,
	 {{{"-i", "10.0.0.0/8", "-b", "100"}, 0, ""}},
	 "10.0.0.0/8 0 0 w 100\n192.168.1.0/24 6 80 r 1024\n",
	 1},
	{"a delete matches whatever the host bits",
	 worked,
	 {{{"-i", "192.168.1.77/24", "-p", "tcp/www", "-t", "r", "-d"}, 0, ""}},
	 "",
	 1},
	{"a delete of another direction finds nothing",
	 worked,
	 {{worked_args + std::vector<std::string>{"-t", "w", "-d"}, 0, ""}},
	 nullptr,
	 1},
	{"a zero rate is a limit too",
	 "",
	 {{{"-i", "10.0.0.0/8", "-b", "0"}, 0, ""}},
	 "10.0.0.0/8 0 0 w 0\n",
	 1},
	// Refused by the facility: the perror line, the tool's line, no change.
	{"set refused",
	 other,
	 {{{"-i", "10.0.0.0/8", "-b", "1"},
	   1,
	   "set_ip_limit: Operation not permitted\niprate: cannot set IP limit\n",
	   "EPERM"}},
	 nullptr,
	 1},
	{"delete refused",
	 other,
	 {{{"-i", "10.0.0.0/8", "-d"},
	   1,
	   "delete_ip_limit: Operation not permitted\niprate: cannot delete IP limit\n",
	   "EPERM"}},
	 nullptr,
	 1},
	{"a fault by number",
	 other,
	 {{{"-i", "10.0.0.0/8", "-d"},
	   1,
	   "delete_ip_limit: Permission denied\niprate: cannot delete IP limit\n",
	   "13"}},
	 nullptr,
	 1},
	{"a negative rate",
	 other,
	 {{{"-i", "10.0.0.0/8", "-b", "-1"},
	   1,
	   "set_ip_limit: Invalid argument\niprate: cannot set IP limit\n"}},
	 nullptr,
	 1},
	{"a state file that cannot be read back",
	 "10.0.0.0/8 0 0 w 100\ngarbage\n",
	 {{{"-i", "10.0.0.0/8", "-b", "1"},
	   1,
	   "set_ip_limit: Input/output error\niprate: cannot set IP limit\n"},
	  {{"-i", "10.0.0.0/8", "-d"},
	   1,
	   "delete_ip_limit: Input/output error\niprate: cannot delete IP limit\n"}},
	 nullptr,
	 2},
	{"a torn state file",
	 "10.0.0.0/8 0 0 w 1",
	 {{{"-i", "10.0.0.0/8", "-b", "1"},
	   1,
	   "set_ip_limit: Input/output error\niprate: cannot set IP limit\n"}},
	 nullptr,
	 1},
	// Stopped by the tool itself: no request at all.
	{"a bad rate",
	 other,
	 {{{"-i", "10.0.0.0/8", "-b", "1.5M"}, 1, "iprate: error converting bps 1.5M\n"}},
	 nullptr,
	 0},
	{"an unknown option",
	 other,
	 {{{"-i", "10.0.0.0/8", "-B", "1"}, 1, "iprate: invalid option -- 'B'\n"}},
	 nullptr,
	 0},
	{"delete and set",
	 other,
	 {{{"-i", "10.0.0.0/8", "-d", "-b", "1"},
	   1,
	   "iprate: can not delete and set in the same operation\n"}},
	 nullptr,
	 0},
	{"no address", other, {{{"-b", "1"}, 1, "bind: must set ip address\n"}}, nullptr, 0},
	{"neither set nor delete", other, {{{"-i", "10.0.0.0/8"}, 0, ""}}, nullptr, 0},
};

// Files in the folder besides the state, its lock and the trace: a
// temporary file left behind would be a half-done update.
std::string leftovers(const temp_dir &dir)
{
	// Blanks at both ends let the first and last names match the same " name " pattern as those
	// between, and keep " state " from matching inside " state.lock ".
	std::string names = " " + dir.names() + " ";
	// Each erase leaves the trailing blank for the next name to match. " state state.lock trace "
	// shrinks to " state.lock trace ", then " trace ", then " ", which counts as nothing left
	// over. A known name that is missing is no error, as a run without requests leaves no trace
	// lines.
	for (const char *known : {" state ", " state.lock ", " trace "})
		if (const std::size_t at = names.find(known); at != std::string::npos)
			names.erase(at, std::string_view(known).size() - 1);
	return names == " " ? "" : names;
}

launch under_sim(const temp_dir &dir, const std::vector<std::string> &args, const char *fault)
{
	launch how{{"iprate"}};
	how.argv.insert(how.argv.end(), args.begin(), args.end());
	how.env = {{"LD_PRELOAD", IPRATE_SIM_PRELOAD},
		   {"IPRATE_SIM_STATE", dir.path("state")},
		   {"IPRATE_SIM_TRACE", dir.path("trace")}};
	// Without a fault the variable is left out, not set to "0": the simulator answers that value
	// with EINVAL.
	if (fault != nullptr)
		how.env.emplace_back("IPRATE_SIM_ERRNO", fault);
	return how;
}

TEST(Simulated, RunsChangeTheTableOrNothing)
{
	for (const sim_case &c : cases) {
		// A new folder for each case keeps the trace count and the table from carrying over to the
		// next.
		temp_dir dir;
		dir.write("state", c.before);
		for (const step &s : c.steps) {
			const outcome got = run(under_sim(dir, s.args, s.fault));
			EXPECT_EQ(got.status, s.status) << c.name;
			EXPECT_EQ(got.err, s.err) << c.name;
			EXPECT_EQ(got.out, "") << c.name;
		}
		// Checked once after the last step, so a row states only the final table, not those
		// between its steps.
		EXPECT_EQ(dir.read("state"), c.after != nullptr ? c.after : c.before) << c.name;
		EXPECT_EQ(dir.lines("trace"), c.requests) << c.name;
		EXPECT_EQ(leftovers(dir), "") << c.name;
	}
}

TEST(Simulated, TheWorkedExampleSendsTheseBytes)
{
	temp_dir dir;
	const outcome got =
		run(under_sim(dir, worked_args + std::vector<std::string>{"-b", "1k"}, nullptr));
	EXPECT_EQ(got.status, 0);
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(dir.read("state"), worked);
	// The table is for anyone to read, not only the user who set a limit:
	// the new state must not keep its temporary file's owner-only mode.
	struct stat st {};
	// An assertion, since the mode below means nothing if stat fails. The mask 07777 drops the
	// file type bits and keeps the special bits in the comparison.
	ASSERT_EQ(stat(dir.path("state").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644U);
	EXPECT_EQ(dir.read("trace"), "IP_LIMIT_SET "
				     "00000000"
				     "00000000"
				     "c0a80100"
				     "06"
				     "18"
				     "0050"
				     "01000000"
				     "00040000"
				     "0000000000000000000000000000000000000000\n");

	const outcome del =
		run(under_sim(dir, worked_args + std::vector<std::string>{"-d"}, nullptr));
	EXPECT_EQ(del.status, 0);
	// The trace is appended to, so the delete follows the set's line, which is 102 characters
	// long: 13 for "IP_LIMIT_SET ", 88 hex digits for a record of 44 bytes, and the newline.
	EXPECT_EQ(dir.read("trace").substr(102), "IP_LIMIT_DELETE "
						 "00000000"
						 "00000000"
						 "c0a80100"
						 "06"
						 "18"
						 "0050"
						 "40000000"
						 "00000000"
						 "0000000000000000000000000000000000000000\n");
}

// All children are started before any is waited for, so their updates of one table overlap. An
// update that overwrote another's would lose a line from the state.
TEST(Simulated, ConcurrentSetsAllLand)
{
	temp_dir dir;
	std::vector<running> children;
	std::string expected;
	for (int i = 0; i < 100; ++i) {
		const std::string host =
			"10.0." + std::to_string(i / 10) + "." + std::to_string(i % 10);
		children.push_back(
			start(under_sim(dir, {"-i", host, "-b", std::to_string(i + 1)}, nullptr)));
	}
	for (const running &child : children) {
		const outcome got = finish(child);
		EXPECT_EQ(got.status, 0);
		EXPECT_EQ(got.err, "");
	}
	for (int i = 0; i < 100; ++i)
		expected += "10.0." + std::to_string(i / 10) + "." + std::to_string(i % 10) +
			    "/32 0 0 w " + std::to_string(i + 1) + "\n";
	EXPECT_EQ(dir.read("state"), expected);
	EXPECT_EQ(dir.lines("trace"), 100U);
	EXPECT_EQ(dir.names(), "state state.lock trace");
}

// Builds its own launch because under_sim always names a state file.
TEST(Simulated, WithoutStateEachRunStartsEmpty)
{
	launch how{{"iprate", "-i", "10.0.0.0/8", "-d"}};
	how.env = {{"LD_PRELOAD", IPRATE_SIM_PRELOAD}};
	const outcome got = run(how);
	EXPECT_EQ(got.status, 0); // nothing to delete: success
	EXPECT_EQ(got.err, "");
}

} // namespace
