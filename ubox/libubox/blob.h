/*
 * Blob attributes and the growable buffer that holds them.
 *
 * An attribute is a 4-byte big-endian header (extended flag, 7-bit id,
 * 24-bit length including the header, excluding padding) followed by its
 * payload; attributes start on 4-byte boundaries and padding is zero.
 *
 * The accessors and walk macros trust the stored lengths. Input that may be
 * malformed must pass blobmsg_check_attr_len() (or blobmsg_check_array_len())
 * against the size actually available before its children are touched.
 */
#ifndef JX_UBOX_BLOB_H
#define JX_UBOX_BLOB_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils.h"

#define BLOB_COOKIE 0x01234567

enum {
	BLOB_ATTR_UNSPEC,
	BLOB_ATTR_NESTED,
	BLOB_ATTR_BINARY,
	BLOB_ATTR_STRING,
	BLOB_ATTR_INT8,
	BLOB_ATTR_INT16,
	BLOB_ATTR_INT32,
	BLOB_ATTR_INT64,
	BLOB_ATTR_DOUBLE,
	BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK  0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN	   4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
	uint32_t id_len;
	char data[];
} __packed;

struct blob_buf {
	/* Innermost open container; the root once every nest is closed. */
	struct blob_attr *head;
	/* Makes room for minlen more bytes beyond buflen; false on failure. */
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;
	/* malloc'd storage, root at offset 0; blob_buf_free() frees it. */
	void *buf;
};

static inline void *blob_data(const struct blob_attr *attr)
{
	return (void *)attr->data;
}

static inline unsigned int blob_id(const struct blob_attr *attr)
{
	return (unsigned int)((be32_to_cpu(attr->id_len) & BLOB_ATTR_ID_MASK) >>
			      BLOB_ATTR_ID_SHIFT);
}

static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return (be32_to_cpu(attr->id_len) & BLOB_ATTR_EXTENDED) != 0;
}

/* Payload length. A stored length of 1..3 underflows, as callers expect. */
static inline size_t blob_len(const struct blob_attr *attr)
{
	return (size_t)(be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK) - sizeof(struct blob_attr);
}

static inline size_t blob_raw_len(const struct blob_attr *attr)
{
	return blob_len(attr) + sizeof(struct blob_attr);
}

static inline size_t blob_pad_len(const struct blob_attr *attr)
{
	unsigned int len = (unsigned int)blob_raw_len(attr);
	len = (len + BLOB_ATTR_ALIGN - 1) & ~(unsigned int)(BLOB_ATTR_ALIGN - 1);
	return len;
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/* Big-endian loads from any address; shared by the blob and blobmsg getters. */
static inline uint16_t __blob_load_be16(const void *p)
{
	uint16_t v;
	memcpy(&v, p, sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t __blob_load_be32(const void *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof(v));
	return be32_to_cpu(v);
}

/* Two 32-bit words, high first: the 8-byte big-endian value. */
static inline uint64_t __blob_load_be64(const void *p)
{
	return ((uint64_t)__blob_load_be32(p) << 32) | __blob_load_be32((const char *)p + 4);
}

/* Payload readers: big-endian, no alignment needed, no type or length check. */
static inline uint8_t blob_get_u8(const struct blob_attr *attr)
{
	return *(const uint8_t *)attr->data;
}

static inline uint16_t blob_get_u16(const struct blob_attr *attr)
{
	return __blob_load_be16(attr->data);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr)
{
	return __blob_load_be32(attr->data);
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr)
{
	return __blob_load_be64(attr->data);
}

static inline int8_t blob_get_int8(const struct blob_attr *attr)
{
	return (int8_t)blob_get_u8(attr);
}

static inline int16_t blob_get_int16(const struct blob_attr *attr)
{
	return (int16_t)blob_get_u16(attr);
}

static inline int32_t blob_get_int32(const struct blob_attr *attr)
{
	return (int32_t)blob_get_u32(attr);
}

static inline int64_t blob_get_int64(const struct blob_attr *attr)
{
	return (int64_t)blob_get_u64(attr);
}

static inline const char *blob_get_string(const struct blob_attr *attr)
{
	return attr->data;
}

/* Zeroes the bytes between the raw length and the padded length. */
extern void blob_fill_pad(struct blob_attr *attr);
/* Rewrites the 24-bit length (masked), keeping id and extended flag. */
extern void blob_set_raw_len(struct blob_attr *attr, unsigned int len);

/*
 * Starts (or restarts) buf with an empty root of the given id. buf must be
 * zeroed before its first use; a used buffer keeps its storage. Installs the
 * default grower when buf->grow is NULL. 0, or -ENOMEM if growth failed.
 */
extern int blob_buf_init(struct blob_buf *buf, int id);
/* Frees the storage and clears buf, head and buflen; grow is kept. */
extern void blob_buf_free(struct blob_buf *buf);
/*
 * Makes room for `required` bytes beyond buflen; false when buflen + required
 * passes 0xffffff or the grower fails. Keeps head valid across the move.
 */
extern bool blob_buf_grow(struct blob_buf *buf, int required);

/*
 * Appends an attribute with room for `payload` bytes at the end of the
 * innermost open container and returns it, or NULL on failure (the buffer is
 * then unchanged). The pointer is valid until the next growth.
 */
extern struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
/* Opens a nested attribute; the cookie for blob_nest_end(), NULL on failure. */
extern void *blob_nest_start(struct blob_buf *buf, int id);
/* Closes the innermost container (LIFO). A NULL cookie is ignored. */
extern void blob_nest_end(struct blob_buf *buf, void *cookie);
/* blob_new() plus a copy of len bytes from ptr when ptr is not NULL. */
extern struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);
/* Appends a complete attribute (header included) of len bytes verbatim; the
 * container grows by len unpadded. */
extern struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);
/* Whether len bytes at ptr are a valid payload of the raw blob type. */
extern bool blob_check_type(const void *ptr, unsigned int len, int type);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str)
{
	return blob_put(buf, id, str, (unsigned int)strlen(str) + 1);
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val)
{
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val)
{
	val = cpu_to_be16(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val)
{
	val = cpu_to_be32(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val)
{
	val = cpu_to_be64(val);
	return blob_put(buf, id, &val, sizeof(val));
}

#define blob_put_int8  blob_put_u8
#define blob_put_int16 blob_put_u16
#define blob_put_int32 blob_put_u32
#define blob_put_int64 blob_put_u64

/*
 * Walks the children of a container. Stops when fewer than 4 bytes remain,
 * when a child's padded length would pass the remainder, or at a child whose
 * stored length is 0; a child whose stored length is 1..3 is visited.
 * rem must be a size_t.
 */
#define __blob_walk_ok(pos, rem)                                        \
	(rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && \
	 blob_pad_len(pos) >= sizeof(struct blob_attr))
#define __blob_walk_step(pos, rem) (rem -= blob_pad_len(pos), pos = blob_next(pos))

#define __blob_for_each_attr(pos, attr, rem) \
	for (pos = (struct blob_attr *)(attr); __blob_walk_ok(pos, rem); __blob_walk_step(pos, rem))

#define blob_for_each_attr(pos, attr, rem)                               \
	for (rem = (attr) ? blob_len(attr) : 0,                          \
	    pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL); \
	     __blob_walk_ok(pos, rem); __blob_walk_step(pos, rem))

#define blob_for_each_attr_len(pos, attr, attr_len, rem)                 \
	for (rem = (attr) ? blob_len(attr) : 0,                          \
	    pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL); \
	     rem < (attr_len) && __blob_walk_ok(pos, rem); __blob_walk_step(pos, rem))

#endif /* JX_UBOX_BLOB_H */
