// Runs the built tool as a process, on this machine's kernel, which has no
// bandwidth-limit facility: every request that reaches it ends in ENOTTY
// and a perror line, so an exact stderr also shows whether a request was made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include <string>
#include <vector>

namespace {

struct outcome {
	int status = -1;
	std::string out;
	std::string err;
};

std::string slurp(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n = 0;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

// Makes every socket(AF_INET, ...) of this process and its children fail
// with EMFILE, as if the descriptor table were full.
void deny_inet_sockets()
{
	sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		_exit(126);
}

struct launch {
	std::vector<std::string> argv{"iprate"}; // argv[0] first
	bool deny_inet_sockets = false;           // socket(AF_INET, ...) fails
	bool without_protocols = false;           // an empty protocol database
};

outcome run(const launch &how)
{
	const int out = memfd_create("out", 0);
	const int err = memfd_create("err", 0);
	std::vector<std::string> args = how.argv;
	std::string bin = IPRATE_BIN;
	if (how.without_protocols) {
		// A mount namespace of its own, where /etc/protocols is empty.  The
		// tool's argv[0] becomes its path, whose last component is the same.
		args[0] = bin;
		args.insert(args.begin(), {"unshare", "--mount", "sh", "-c",
		                           "mount --bind /dev/null /etc/protocols && exec \"$0\" \"$@\""});
		bin = "/usr/bin/unshare";
	}
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out, 1);
		dup2(err, 2);
		close_range(3, UINT_MAX, 0);
		if (how.deny_inet_sockets)
			deny_inet_sockets();
		execv(bin.c_str(), argv.data());
		_exit(127);
	}
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus), slurp(out),
	        slurp(err)};
}

launch args(std::vector<std::string> a)
{
	a.insert(a.begin(), "iprate");
	return {a};
}

constexpr const char *set_refused = "set_ip_limit: Inappropriate ioctl for device\n"
				    "iprate: cannot set IP limit\n";
constexpr const char *delete_refused = "delete_ip_limit: Inappropriate ioctl for device\n"
				       "iprate: cannot delete IP limit\n";
constexpr const char *usage_text = "iprate: set an IP based bandwidth limit\n"
				   "usage: iprate [-h] -i addr_spec -p proto_spec -t rw [-b bps] [-d]\n"
				   "\t-h: print this message\n"
				   "\t-i addr_spec: limit host or address, optional trailing '/mask'\n"
				   "\t-p proto_spec: 'protocol/port' specifier, port optional\n"
				   "\t-t rw: read/write limit, 'r', 'w', or 'rw'\n"
				   "\t-b bps: byte limit per second\n"
				   "\t-d: delete an existing limit\n";

struct e2e_case {
	const char *name;
	launch how;
	int status;
	const char *err;
};

const e2e_case cases[] = {
	// Requests, refused by a kernel without the facility.
	{"worked example", args({"-i", "192.168.1.0/24", "-p", "tcp/80", "-t", "r", "-b", "1k"}), 1,
	 set_refused},
	{"names from the databases", args({"-i", "limit-host.test", "-p", "tcp/www", "-b", "10k"}), 1,
	 set_refused},
	{"delete", args({"-i", "10.0.0.0/8", "-d"}), 1, delete_refused},
	{"neither set nor delete", args({"-i", "10.0.0.1", "-p", "udp", "-t", "rw"}), 0, ""},
	// The run checks, in their order; no request is made.
	{"no address", args({"-p", "tcp/80", "-t", "r", "-b", "1k"}), 1, "bind: must set ip address\n"},
	{"no options at all", args({}), 1, "bind: must set ip address\n"},
	{"no address beats the conflict", args({"-d", "-b", "1"}), 1, "bind: must set ip address\n"},
	{"delete and set", args({"-i", "10.0.0.1", "-d", "-b", "1"}), 1,
	 "iprate: can not delete and set in the same operation\n"},
	{"no tcp in the protocol database",
	 {{"iprate", "-i", "10.0.0.1", "-b", "1"}, false, true}, 1, "iprate: error looking up tcp\n"},
	{"no descriptor to be had", {{"iprate", "-i", "10.0.0.1", "-b", "1"}, true}, 1,
	 "socket: Too many open files\niprate cannot open control fd\n"},
	{"no descriptor, even with nothing to send", {{"iprate", "-i", "10.0.0.1"}, true}, 1,
	 "socket: Too many open files\niprate cannot open control fd\n"},
	// Argument errors: one line each, and no request.
	{"mask", args({"-i", "10.0.0.1/33", "-b", "1"}), 1, "iprate: error converting mask 10.0.0.1\n"},
	{"host", args({"-i", "no-such-host.test", "-b", "1"}), 1,
	 "iprate: error looking up host no-such-host.test\n"},
	{"protocol", args({"-i", "10.0.0.1", "-p", "tpc/80", "-b", "1"}), 1,
	 "iprate: error converting protocol tpc\n"},
	{"port", args({"-i", "10.0.0.1", "-p", "tcp/99999", "-b", "1"}), 1,
	 "iprate: error converting port tcp\n"},
	{"direction", args({"-i", "10.0.0.1", "-t", "R", "-b", "1"}), 1,
	 "iprate: unknown read/write type R\n"},
	{"rate", args({"-i", "10.0.0.1", "-b", "1.5M"}), 1, "iprate: error converting bps 1.5M\n"},
	{"unknown option", args({"-i", "10.0.0.1", "-B", "1k"}), 1, "iprate: invalid option -- 'B'\n"},
	{"missing argument", args({"-i", "10.0.0.1", "-b"}), 1,
	 "iprate: option requires an argument -- 'b'\n"},
	{"help", args({"-i", "10.0.0.1", "-h", "-b", "1"}), 1, usage_text},
	{"program name from a path", {{"/opt/bin/iprate", "-i", "10.0.0.1", "-t", "x"}}, 1,
	 "iprate: unknown read/write type x\n"},
};

TEST(Tool, RunsAsAProcess)
{
	for (const e2e_case &c : cases) {
		const outcome got = run(c.how);
		EXPECT_EQ(got.status, c.status) << c.name;
		EXPECT_EQ(got.err, c.err) << c.name;
		EXPECT_EQ(got.out, "") << c.name;
	}
}

} // namespace
