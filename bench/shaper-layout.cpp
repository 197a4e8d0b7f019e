// SPDX-License-Identifier: ISC
// The shaper's layout as the benchmark's peer must copy it, from the
// shaper's own constants: how many limits a frames shard takes, how many
// shards a side spreads over on this machine, each shard's HTB major in the
// order the shards fill, and the bursts device's.
// One line of JSON, which tests/shaper-state reads too.
#include "queue.h"

#include <cstdio>

int main()
{
	std::printf("{\"shard_size\": %d, \"shards\": %d, \"majors\": [", shard_size(),
		    shard_count());
	for (int k = 0; k < frames_shards; ++k)
		std::printf("%s\"%x\"", k == 0 ? "" : ", ", major_of(shard_device(k)));
	std::printf("], \"bursts\": \"%x\"}\n", major_of(queue_device::bursts));
	return 0;
}
