# SPDX-License-Identifier: ISC
"""The benchmark harness: cases as data, run between the network namespaces
of tests/netns-hosts.sh, results as JSON, tables and plots drawn from it."""
