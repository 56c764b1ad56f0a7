/*
 * Named, typed values on top of blob attributes.
 *
 * A blobmsg attribute has the extended flag set, its type as the blob id,
 * and a name header in front of the payload: a big-endian 16-bit name
 * length, the name, a NUL and zeros up to a multiple of 4. Integers are
 * stored big-endian.
 *
 * The getters check neither type nor length. Only blobmsg_check_attr_len()
 * and blobmsg_check_array_len() / blobmsg_check_attr_list_len(), given the
 * number of bytes really available, are safe on untrusted input.
 */
#ifndef JX_UBOX_BLOBMSG_H
#define JX_UBOX_BLOBMSG_H

#include <stdarg.h>

#include "blob.h"

#define BLOBMSG_ALIGN	     2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
} __packed;

/* Size of the name header for a name of namelen bytes: NUL and padding included. */
static inline int blobmsg_hdrlen(unsigned int namelen)
{
	size_t len = sizeof(struct blobmsg_hdr) + namelen + 1;
	return (int)((len + 3) & ~(size_t)3);
}

/* Empties the name in place; the stored name length is left as it is. */
static inline void blobmsg_clear_name(struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);
	hdr->name[0] = 0;
}

/* Meaningful only for extended attributes. */
static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);
	return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return be16_to_cpu(hdr->namelen);
}

/* The payload: after the name header when extended. NULL for a NULL attr. */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
	char *data;

	if (!attr)
		return NULL;
	data = (char *)blob_data(attr);
	if (blob_is_extended(attr))
		data +=
		    blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr)));
	return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	if (!attr)
		return 0;
	return blob_len(attr) - (size_t)((char *)blobmsg_data(attr) - (char *)blob_data(attr));
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

/*
 * Validation against `len` available bytes; `name` asks for a non-empty
 * name. Containers are accepted without looking at their children.
 */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
/* blobmsg_check_attr_len() against the attribute's own stored length. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
/*
 * attr must be a valid ARRAY or TABLE (tables need named children) whose
 * children are all valid and, unless type is BLOBMSG_TYPE_UNSPEC, of that
 * type. The number of children, or -1.
 */
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len);
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t blob_len);

/*
 * Appends a value of `type` named `name` (NULL means "") with len payload
 * bytes copied verbatim, so integers must already be big-endian. 0, or -1
 * when the buffer cannot grow or the name is longer than 65535 bytes.
 */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
		      unsigned int len);
/*
 * Opens a named ARRAY (array true) or TABLE; close it with blob_nest_end().
 * The cookie, or NULL on failure (the buffer is then unchanged).
 */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t bits;
	memcpy(&bits, &val, sizeof(bits));
	bits = cpu_to_be64(bits);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, sizeof(bits));
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
				 (unsigned int)strlen(string) + 1);
}

/* Copies type, name and payload of another blobmsg attribute. */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
				 (unsigned int)blobmsg_data_len(attr));
}

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

/* The root is a plain TABLE container, not itself a blobmsg attribute. */
static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(const uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	return __blob_load_be16(blobmsg_data(attr));
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	return __blob_load_be32(blobmsg_data(attr));
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	return __blob_load_be64(blobmsg_data(attr));
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	uint64_t bits = blobmsg_get_u64(attr);
	double val;
	memcpy(&val, &bits, sizeof(val));
	return val;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	if (!attr)
		return NULL;
	return (char *)blobmsg_data(attr);
}

/* Any integer type widened to 64 bits; 0 for other types. */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64:
		return blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32:
		return blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16:
		return blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8:
		return blobmsg_get_u8(attr);
	default:
		return 0;
	}
}

/* Any integer type sign-extended to 64 bits; 0 for other types. */
static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64:
		return (int64_t)blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32:
		return (int32_t)blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16:
		return (int16_t)blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8:
		return (int8_t)blobmsg_get_u8(attr);
	default:
		return 0;
	}
}

/* Like blobmsg_for_each_attr, with rem set by the caller. */
#define __blobmsg_for_each_attr(pos, attr, rem)                              \
	for (pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL); \
	     __blob_walk_ok(pos, rem); __blob_walk_step(pos, rem))

/* Like blob_for_each_attr, but skips the name header of an extended container. */
#define blobmsg_for_each_attr(pos, attr, rem)                               \
	for (rem = (attr) ? blobmsg_data_len(attr) : 0,                     \
	    pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL); \
	     __blob_walk_ok(pos, rem); __blob_walk_step(pos, rem))

#endif /* JX_UBOX_BLOBMSG_H */
