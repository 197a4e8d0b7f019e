// SPDX-License-Identifier: ISC
#include "commands.h"
#include "manage.h"

// Runs one wordless change, flush_limits or refresh_hooks, through run_changing, and refuses the
// first word after the subcommand before anything runs.
int flush_command(const subcommand &self, int argc, char **argv)
{
	return argc > 2 ? unexpected(self, argv[2]) : run_changing(flush_limits, "flush");
}

int refresh_command(const subcommand &self, int argc, char **argv)
{
	return argc > 2 ? unexpected(self, argv[2]) : run_changing(refresh_hooks, "refresh");
}
