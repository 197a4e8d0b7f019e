// SPDX-License-Identifier: ISC
/*
 * The library and system calls one run of the tool makes, with nothing
 * around them: what a run would cost written as plain C.
 *
 *   plain-c HOST PROTO SERVICE set|delete|none
 *
 * PROTO and SERVICE may be "-" for none.
 */
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	unsigned char record[44] = {0};
	const struct protoent *tcp;
	int fd;

	if (argc != 5)
		return 2;
	if (gethostbyname(argv[1]) == NULL)
		return 1;
	if (strcmp(argv[2], "-") != 0)
		getprotobyname(argv[2]);
	if (strcmp(argv[3], "-") != 0)
		getservbyname(argv[3], argv[2]);
	tcp = getprotobyname("tcp");
	fd = socket(AF_INET, SOCK_STREAM, tcp != NULL ? tcp->p_proto : 0);
	if (fd < 0)
		return 1;
	if (strcmp(argv[4], "set") == 0 && ioctl(fd, 0x4004B301UL, record) < 0) {
		perror("set_ip_limit");
		fprintf(stderr, "%s: cannot set IP limit\n", "plain-c");
		return 1;
	}
	if (strcmp(argv[4], "delete") == 0 && ioctl(fd, 0x4004B302UL, record) < 0) {
		perror("delete_ip_limit");
		fprintf(stderr, "%s: cannot delete IP limit\n", "plain-c");
		return 1;
	}
	close(fd);
	return 0;
}
