// SPDX-License-Identifier: ISC
// Captures what the code under test writes to file descriptor 2.
#ifndef IPRATE_TESTS_CAPTURE_H
#define IPRATE_TESTS_CAPTURE_H

#include "expected.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class stderr_capture {
public:
	stderr_capture() : file_(memfd_create("stderr", 0)), saved_(dup(2))
	{
		std::fflush(stderr);
		dup2(file_, 2);
	}
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;
	~stderr_capture() { restore(); }

	// Stops capturing and returns everything written meanwhile.
	std::string text()
	{
		restore();
		return read_from_start(file_);
	}

private:
	void restore()
	{
		if (saved_ < 0)
			return;
		std::fflush(stderr);
		dup2(saved_, 2);
		close(saved_);
		saved_ = -1;
	}
	int file_;
	int saved_;
};

#endif
