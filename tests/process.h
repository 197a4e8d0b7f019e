// SPDX-License-Identifier: ISC
// Runs the built tool as a child process and collects what it leaves.
#ifndef IPRATE_TESTS_PROCESS_H
#define IPRATE_TESTS_PROCESS_H

#include "expected.h"

#include <fcntl.h>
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
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct outcome {
	int status = -1;
	std::string out;
	std::string err;
};

inline std::string slurp(int fd)
{
	std::string text = read_from_start(fd);
	close(fd);
	return text;
}

// Makes every socket(AF_INET, ...) of this process and its children fail
// with EMFILE, as if the descriptor table were full.
inline void deny_inet_sockets()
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
	std::vector<std::string> argv{"iprate"};                // argv[0] first
	bool deny_inet_sockets = false;                         // socket(AF_INET, ...) fails
	bool without_protocols = false;                         // an empty protocol database
	std::vector<std::pair<std::string, std::string>> env{}; // set in the child
};

struct running {
	pid_t pid;
	int out;
	int err;
};

// IPRATE_TEST_WRAPPER, when set, is a command line (valgrind and its
// options, say) that every run of the tool goes through.
inline std::vector<std::string> wrapper()
{
	std::vector<std::string> words;
	const char *text = std::getenv("IPRATE_TEST_WRAPPER");
	std::string word;
	for (const char *p = text != nullptr ? text : "";; ++p) {
		if (*p != ' ' && *p != '\0') {
			word += *p;
			continue;
		}
		if (!word.empty())
			words.push_back(word);
		word.clear();
		if (*p == '\0')
			return words;
	}
}

inline running start(const launch &how)
{
	const int out = memfd_create("out", 0);
	const int err = memfd_create("err", 0);
	std::vector<std::string> args = how.argv;
	std::string bin = IPRATE_BIN;
	if (const std::vector<std::string> wrap = wrapper(); !wrap.empty()) {
		// The wrapper gives the tool its path as argv[0]; the last
		// component, and so the program name, stays the same.
		args[0] = bin;
		args.insert(args.begin(), wrap.begin(), wrap.end());
		bin = args[0];
	}
	if (how.without_protocols) {
		// A mount namespace of its own, where /etc/protocols is empty.  The
		// tool's argv[0] becomes its path, whose last component is the same.
		args[0] = bin;
		args.insert(args.begin(),
			    {"unshare", "--mount", "sh", "-c",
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
		for (const auto &[name, value] : how.env)
			setenv(name.c_str(), value.c_str(), 1);
		if (how.deny_inet_sockets)
			deny_inet_sockets();
		execv(bin.c_str(), argv.data());
		_exit(127);
	}
	return {pid, out, err};
}

// getopt names the program by argv[0], which a wrapper makes the tool's
// full path: drop its folder so that messages compare as in a plain run.
inline std::string unwrapped(std::string err)
{
	if (wrapper().empty())
		return err;
	const std::string bin = IPRATE_BIN;
	const std::string folder = bin.substr(0, bin.rfind('/') + 1);
	for (std::size_t at = 0; (at = err.find(folder)) != std::string::npos;)
		err.erase(at, folder.size());
	return err;
}

inline outcome finish(const running &child)
{
	int wstatus = 0;
	waitpid(child.pid, &wstatus, 0);
	return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus),
		slurp(child.out), unwrapped(slurp(child.err))};
}

inline outcome run(const launch &how)
{
	return finish(start(how));
}

#endif
