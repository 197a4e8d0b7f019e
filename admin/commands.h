// SPDX-License-Identifier: ISC
// The subcommands of iprate-shaper, a file for each or for a close pair,
// which main's table dispatches to: each reads its own words, reports its
// own failures (report.h) and returns the status to exit with.
#ifndef IPRATE_ADMIN_COMMANDS_H
#define IPRATE_ADMIN_COMMANDS_H

#include "report.h"

// cmd_list.cpp: the limits as text, JSON, or the lines restore reads.
int list_command(const subcommand &self, int argc, char **argv);
int save_command(const subcommand &self, int argc, char **argv);

// cmd_top.cpp: the counters watched (top.h) or written for monitoring
// (metrics.h).
int top_command(const subcommand &self, int argc, char **argv);
int metrics_command(const subcommand &self, int argc, char **argv);

// cmd_restore.cpp: many limits at once, or what that would do.
int restore_command(const subcommand &self, int argc, char **argv);

// cmd_set.cpp: one limit, in a limit's words (lines.h).
int set_command(const subcommand &self, int argc, char **argv);
int delete_command(const subcommand &self, int argc, char **argv);

// cmd_flush.cpp: the changes that take no words.
int flush_command(const subcommand &self, int argc, char **argv);
int refresh_command(const subcommand &self, int argc, char **argv);

// cmd_monitor.cpp: refreshes as links come and go (monitor.h), and the
// flow queues' pass between them.
int monitor_command(const subcommand &self, int argc, char **argv);

#endif
