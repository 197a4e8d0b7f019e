// SPDX-License-Identifier: ISC
// The filter that sends every packet HTB hands a class to one of its
// children.
#include "rt_parts.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>

nlmsghdr *put_catch(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t target)
{
	// One filter a class, by its fixed priority and handle: a second is
	// the first changed.  The program returns the class id itself rather
	// than bind the filter to the class, so that the child can go while
	// the filter stays: a filter bound to a class keeps HTB from deleting
	// it.
	nlmsghdr *nlh = rt_header(buf, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_REPLACE);
	tcmsg *tcm = tc_header(nlh, ifindex, 1, id);
	tcm->tcm_info = TC_H_MAKE(1U << 16, htons(ETH_P_ALL));
	mnl_attr_put_strz(nlh, TCA_KIND, "bpf");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	const sock_filter ret{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, target};
	mnl_attr_put_u16(nlh, TCA_BPF_OPS_LEN, 1);
	mnl_attr_put(nlh, TCA_BPF_OPS, sizeof ret, &ret);
	mnl_attr_nest_end(nlh, opts);
	return nlh;
}
