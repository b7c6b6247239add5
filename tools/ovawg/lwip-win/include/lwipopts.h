/* lwIP's options for the helper's Windows build. They are those of Debian's package (its Unix
 * port's lwipopts.h, which the Linux helper is built against) with two differences: lwIP's own
 * socket types instead of the system's POSIX headers (the helper keeps Winsock and lwIP's socket
 * calls in separate files), and the alignment of a 64-bit Windows, where long stays 32 bits. */
#ifndef OVAWG_LWIP_LWIPOPTS_H
#define OVAWG_LWIP_LWIPOPTS_H

#define NO_SYS 0

/* Sockets: lwip_ names only, heap-allocated sockets (Debian's max_sockets patch), poll only. */
#define LWIP_COMPAT_SOCKETS     0
#define LWIP_SOCKET_OFFSET      1
#define LWIP_SOCKET_OPEN_COUNT  1
#define LWIP_SOCKET_SELECT      0
/* Debian's sockets.c takes the address lengths from the POSIX header it expects; lwIP's own
 * socket types carry them BSD-style, as upstream's sockets.c sets them. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin)   ((sin)->sin_len = sizeof(struct sockaddr_in))
#define IP6ADDR_SOCKADDR_SET_LEN(sin6)  ((sin6)->sin6_len = sizeof(struct sockaddr_in6))
#define IPADDR_SOCKADDR_GET_LEN(addr)   ((addr)->sa.sa_len)

#define MEM_LIBC_MALLOC  1
#define MEMP_MEM_MALLOC  1
#define MEM_USE_POOLS    0

#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define ARP_QUEUEING  1
#define ARP_QUEUE_LEN 10

#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF    0

#define IP_FORWARD 1

#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG          1
#define LWIP_IPV6_FORWARD             1
#define MEMP_NUM_MLD6_GROUP           16
#define LWIP_IPV6_NUM_ADDRESSES       6

#define TCP_MSS        1460
#define TCP_WND        0xFFFF
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE  0x1
#define TCP_SND_BUF    TCP_WND

#define LWIP_CHECKSUM_ON_COPY 1

#define LWIP_STATS         0
#define LWIP_STATS_DISPLAY 0

#define LWIP_TCP_KEEPALIVE        1
#define LWIP_SO_SNDTIMEO          1
#define LWIP_SO_RCVTIMEO          1
#define LWIP_SO_RCVBUF            1
#define LWIP_SO_LINGER            1
#define SO_REUSE                  1
#define LWIP_MULTICAST_TX_OPTIONS 1

#define LWIP_ARP      1
#define LWIP_ETHERNET 1
#define LWIP_IPV4     1
#define LWIP_ICMP     1
#define LWIP_IGMP     1
#define LWIP_RAW      1
#define LWIP_UDP      1
#define LWIP_UDPLITE  1
#define LWIP_TCP      1
#define LWIP_IPV6     1
#define LWIP_ICMP6    1
#define LWIP_IPV6_MLD 1

#define LWIP_NOASSERT_ON_ERROR 1

#define LWIP_TCPIP_CORE_LOCKING 1

#if defined _WIN64 || defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

#if !NO_SYS
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#if LWIP_TCPIP_CORE_LOCKING
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#endif
#endif

#endif /* OVAWG_LWIP_LWIPOPTS_H */
