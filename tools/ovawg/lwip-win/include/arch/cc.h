/* lwIP's compiler and platform header for mingw-w64 (the helper's Windows build). It follows the
 * Unix port's arch/cc.h of Debian's package; what differs is Windows': 64-bit with 32-bit long,
 * and Winsock's byte order functions, which the helper's own files use beside lwIP's headers. */
#ifndef OVAWG_LWIP_ARCH_CC_H
#define OVAWG_LWIP_ARCH_CC_H

#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h>

#if defined _WIN64
#define IPV6_FRAG_COPYHEADER 1
#endif

/* struct timeval is the C runtime's (the one Winsock uses too). */
#define LWIP_TIMEVAL_PRIVATE 0

/* lwIP's errno values are the C runtime's, which has the POSIX socket codes. */
#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1

/* htons and friends come from Winsock in the files that use host sockets; lwIP itself calls its
 * own lwip_htons. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#define LWIP_RAND() ((u32_t)rand())

#ifdef LWIP_NOASSERT_ON_ERROR
#define LWIP_ERROR(message, expression, handler) do { if (!(expression)) { \
  handler;}} while(0)
#endif

struct sio_status_s;
typedef struct sio_status_s sio_status_t;
#define sio_fd_t sio_status_t*
#define __sio_fd_t_defined

typedef unsigned int sys_prot_t;

#endif /* OVAWG_LWIP_ARCH_CC_H */
