/*
 * Byte order and small helpers shared by the blob headers.
 *
 * Blob wire values are big-endian whatever the host is; these macros convert
 * between host order and the wire. They are value conversions, so they are
 * correct on either byte order and need no aligned storage.
 */
#ifndef JX_UBOX_UTILS_H
#define JX_UBOX_UTILS_H

/* Code written against libubox often relies on these arriving from here. */
#include <byteswap.h>
#include <endian.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifndef __packed
#define __packed __attribute__((packed))
#endif

#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#define __jx_swap16(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define __jx_swap32(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))
#define __jx_swap64(x) ((uint64_t)__builtin_bswap64((uint64_t)(x)))
#define __jx_keep16(x) ((uint16_t)(x))
#define __jx_keep32(x) ((uint32_t)(x))
#define __jx_keep64(x) ((uint64_t)(x))

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define cpu_to_be16(x) __jx_keep16(x)
#define cpu_to_be32(x) __jx_keep32(x)
#define cpu_to_be64(x) __jx_keep64(x)
#define cpu_to_le16(x) __jx_swap16(x)
#define cpu_to_le32(x) __jx_swap32(x)
#define cpu_to_le64(x) __jx_swap64(x)
#elif defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define cpu_to_be16(x) __jx_swap16(x)
#define cpu_to_be32(x) __jx_swap32(x)
#define cpu_to_be64(x) __jx_swap64(x)
#define cpu_to_le16(x) __jx_keep16(x)
#define cpu_to_le32(x) __jx_keep32(x)
#define cpu_to_le64(x) __jx_keep64(x)
#else
#error "unknown byte order"
#endif

/* Each conversion is its own inverse. */
#define be16_to_cpu(x) cpu_to_be16(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be64_to_cpu(x) cpu_to_be64(x)
#define le16_to_cpu(x) cpu_to_le16(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le64_to_cpu(x) cpu_to_le64(x)

#endif /* JX_UBOX_UTILS_H */
