/*
 * Blobmsg values: building named attributes and validating them.
 *
 * The checks read only inside the length they are given, so they are the
 * entry point for data that may be malformed.
 */
#include "libubox/blobmsg.h"

/* Raw blob type whose payload rules each blobmsg type follows. */
static const int blobmsg_payload_type[] = {
    [BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_UNSPEC, [BLOBMSG_TYPE_ARRAY] = BLOB_ATTR_NESTED,
    [BLOBMSG_TYPE_TABLE] = BLOB_ATTR_NESTED,  [BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
    [BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,   [BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
    [BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,   [BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
    [BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* The name header fits the payload and its name is NUL-terminated. */
static bool blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	uint16_t namelen;

	if (!blob_is_extended(attr))
		return !name;
	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;
	hdr = (const struct blobmsg_hdr *)blob_data(attr);
	namelen = blobmsg_namelen(hdr);
	if (name && !namelen)
		return false;
	if (blob_len(attr) < (size_t)blobmsg_hdrlen(namelen))
		return false;
	return hdr->name[namelen] == 0;
}

bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	size_t raw;
	unsigned int id;

	if (len < sizeof(struct blob_attr))
		return false;
	raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;
	if (!blobmsg_check_name(attr, name))
		return false;
	id = blob_id(attr);
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	if (blobmsg_payload_type[id] == BLOB_ATTR_NESTED)
		return true;
	return blob_check_type(blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr),
			       blobmsg_payload_type[id]);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	const struct blob_attr *cur;
	size_t rem;
	bool named;
	int count = 0;

	if (type < 0 || type > BLOBMSG_TYPE_LAST)
		return -1;
	if (!blobmsg_check_attr_len(attr, false, blob_len))
		return -1;
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		named = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		named = false;
		break;
	default:
		return -1;
	}
	blobmsg_for_each_attr(cur, attr, rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;
		if (!blobmsg_check_attr_len(cur, named, rem))
			return -1;
		count++;
	}
	return count;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	return blobmsg_check_array_len(attr, type, blob_len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

/*
 * Appends an extended attribute with its name header written and room for
 * payload_len bytes, returned through *data. NULL on failure.
 */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
				     size_t payload_len, void **data)
{
	size_t namelen = strlen(name);
	size_t hdrlen;
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;

	/* A longer name would not survive the 16-bit length field. */
	if (namelen > UINT16_MAX)
		return NULL;
	hdrlen = (size_t)blobmsg_hdrlen((unsigned int)namelen);
	if (payload_len > BLOB_ATTR_LEN_MASK - hdrlen)
		return NULL;
	attr = blob_new(buf, type, (int)(hdrlen + payload_len));
	if (!attr)
		return NULL;
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	hdr = (struct blobmsg_hdr *)blob_data(attr);
	hdr->namelen = cpu_to_be16((uint16_t)namelen);
	memcpy(hdr->name, name, namelen);
	/* NUL and name padding: storage may hold bytes of an earlier use. */
	memset(hdr->name + namelen, 0, hdrlen - sizeof(struct blobmsg_hdr) - namelen);
	*data = (char *)hdr + hdrlen;
	return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
		      unsigned int len)
{
	void *payload;

	if (!blobmsg_new(buf, type, name ? name : "", len, &payload))
		return -1;
	if (len > 0)
		memcpy(payload, data, len);
	return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	size_t parent_offset = (size_t)((char *)buf->head - (char *)buf->buf);
	struct blob_attr *child;
	size_t hdrlen;
	void *payload;

	if (!name)
		name = "";
	child =
	    blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &payload);
	if (!child)
		return NULL;
	/* Until the child is closed its parent counts only the child's 4-byte
	 * header; the name header then comes back as part of its payload. */
	hdrlen = (size_t)((char *)payload - (char *)blob_data(child));
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - hdrlen));
	buf->head = child;
	return (void *)(uintptr_t)(parent_offset + BLOB_COOKIE);
}
