/*
 * Blob buffers: appending attributes, nesting, growth.
 *
 * Positions that must survive a realloc (the head, nest cookies) are kept as
 * offsets from the start of storage, never as pointers.
 */
#include "libubox/blob.h"

/* Longest extent a root can describe in its 24-bit length field. */
#define BLOB_EXTENT_MAX BLOB_ATTR_LEN_MASK
/* Geometric growth never allocates past what a root can describe. */
#define BLOB_STORAGE_MAX (BLOB_ATTR_LEN_MASK + 1)
#define BLOB_GROW_STEP	 256

static size_t pad4(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static size_t attr_offset(const struct blob_buf *buf, const struct blob_attr *attr)
{
	if (!attr)
		return 0;
	return (size_t)((const char *)attr - (const char *)buf->buf);
}

static struct blob_attr *attr_at(const struct blob_buf *buf, size_t offset)
{
	return (struct blob_attr *)((char *)buf->buf + offset);
}

/*
 * Grows to at least buflen + minlen + 1, rounded up to 256, and at least
 * doubles while that stays within what a root can describe, so that
 * building a large buffer costs amortised constant time per byte. The new
 * region is zeroed; on failure the old storage is kept.
 */
static bool blob_default_grow(struct blob_buf *buf, int minlen)
{
	size_t old = (size_t)buf->buflen;
	size_t exact = old + ((size_t)minlen / BLOB_GROW_STEP + 1) * BLOB_GROW_STEP;
	size_t doubled = old * 2;
	size_t size = exact;
	char *grown;

	if (doubled > BLOB_STORAGE_MAX)
		doubled = BLOB_STORAGE_MAX;
	if (doubled > size)
		size = doubled;

	grown = realloc(buf->buf, size);
	if (!grown)
		return false;
	memset(grown + old, 0, size - old);
	buf->buf = grown;
	buf->buflen = (int)size;
	return true;
}

bool blob_buf_grow(struct blob_buf *buf, int required)
{
	size_t head = attr_offset(buf, buf->head);

	if (required < 0 || (long long)buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;
	if (!buf->grow || !buf->grow(buf, required))
		return false;
	buf->head = attr_at(buf, head);
	return true;
}

static void blob_write_header(struct blob_attr *attr, int id, size_t raw_len)
{
	uint32_t id_len = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;

	id_len |= (uint32_t)raw_len & BLOB_ATTR_LEN_MASK;
	attr->id_len = cpu_to_be32(id_len);
}

/*
 * Writes a fresh attribute at `offset`, growing storage first when its
 * unpadded end passes buflen. Refuses an attribute whose padded end the root
 * could not describe. NULL on failure, with the buffer unchanged.
 */
static struct blob_attr *blob_add(struct blob_buf *buf, size_t offset, int id, size_t payload)
{
	size_t end = offset + sizeof(struct blob_attr) + payload;
	struct blob_attr *attr;

	size_t have = (size_t)buf->buflen;

	if (payload > BLOB_EXTENT_MAX || pad4(end) > BLOB_EXTENT_MAX)
		return NULL;
	/* With storage a multiple of 4 (the default grower's), the shortfall
	 * is measured to the unpadded end and the padding fits anyway. */
	if (pad4(end) > have) {
		size_t shortfall = end > have ? end - have : pad4(end) - have;

		if (!blob_buf_grow(buf, (int)shortfall) || pad4(end) > (size_t)buf->buflen)
			return NULL;
	}

	attr = attr_at(buf, offset);
	blob_write_header(attr, id, sizeof(struct blob_attr) + payload);
	blob_fill_pad(attr);
	return attr;
}

/* Where the next child of the innermost open container goes. */
static size_t blob_end_offset(const struct blob_buf *buf)
{
	return attr_offset(buf, buf->head) + blob_pad_len(buf->head);
}

void blob_fill_pad(struct blob_attr *attr)
{
	size_t raw = blob_raw_len(attr);
	size_t padded = blob_pad_len(attr);

	if (padded > raw)
		memset((char *)attr + raw, 0, padded - raw);
}

void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	uint32_t id_len = be32_to_cpu(attr->id_len) & ~(uint32_t)BLOB_ATTR_LEN_MASK;

	id_len |= len & BLOB_ATTR_LEN_MASK;
	attr->id_len = cpu_to_be32(id_len);
}

int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_default_grow;
	buf->head = buf->buf;
	if (!blob_add(buf, 0, id, 0))
		return -ENOMEM;
	return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;

	if (payload < 0)
		return NULL;
	attr = blob_add(buf, blob_end_offset(buf), id, (size_t)payload);
	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len > BLOB_EXTENT_MAX)
		return NULL;
	attr = blob_new(buf, id, (int)len);
	if (!attr)
		return NULL;
	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (!ptr || len < sizeof(struct blob_attr) || len > BLOB_EXTENT_MAX)
		return NULL;
	attr = blob_add(buf, blob_end_offset(buf), 0, len - sizeof(struct blob_attr));
	if (!attr)
		return NULL;
	memcpy(attr, ptr, len);
	/* The container counts len unpadded, as libubox does: a copy whose
	 * length is no multiple of 4 is walked only once a later attribute
	 * pads the container past it. */
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + len));
	return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	size_t parent = attr_offset(buf, buf->head);
	struct blob_attr *child = blob_new(buf, id, 0);

	if (!child)
		return NULL;
	buf->head = child;
	return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	uintptr_t offset = (uintptr_t)cookie;
	struct blob_attr *parent;

	/* A failed open gave no cookie; a foreign one would point anywhere. */
	if (offset < BLOB_COOKIE || buf->buflen < (int)sizeof(struct blob_attr) ||
	    offset - BLOB_COOKIE > (uintptr_t)buf->buflen - sizeof(struct blob_attr))
		return;
	parent = attr_at(buf, offset - BLOB_COOKIE);
	blob_set_raw_len(parent, (unsigned int)(blob_pad_len(parent) + blob_len(buf->head)));
	buf->head = parent;
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	static const unsigned int exact_len[BLOB_ATTR_LAST] = {
	    [BLOB_ATTR_INT8] = 1,
	    [BLOB_ATTR_INT16] = 2,
	    [BLOB_ATTR_INT32] = 4,
	    [BLOB_ATTR_INT64] = 8,
	};
	const char *data = ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;
	switch (type) {
	case BLOB_ATTR_STRING:
		return len > 0 && data[len - 1] == 0;
	case BLOB_ATTR_DOUBLE:
		return len >= 8;
	case BLOB_ATTR_INT8:
	case BLOB_ATTR_INT16:
	case BLOB_ATTR_INT32:
	case BLOB_ATTR_INT64:
		return len == exact_len[type];
	default:
		return true;
	}
}
