/*
 * Test-only control over the blob layer's buffer growth. Not part of the
 * libubox interface; the plugin's private copy of the layer keeps its own,
 * unreachable hook.
 */
#ifndef JX_UBOX_TESTING_H
#define JX_UBOX_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * From now on every growth of a blob_buf first asks should_fail(ctx); a
 * nonzero answer makes that growth fail as if memory ran out. NULL removes
 * the hook. Not thread safe: set it while no buffer is being built.
 */
void jx_ubox_set_grow_failure(int (*should_fail)(void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* JX_UBOX_TESTING_H */
