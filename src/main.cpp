// SPDX-License-Identifier: ISC
// iprate: install or remove one IP based bandwidth limit in the kernel.
#include "options.h"
#include "run.h"

int main(int argc, char **argv)
{
	limit_options opts;
	if (const std::optional<int> status = scan_options(argc, argv, opts))
		return *status;
	return apply_options(opts);
}
