/*
 * Test-only control over the blob layer's buffer growth. Not part of the
 * libubox interface. jx_ubox_set_grow_failure reaches only the copy of the
 * layer it is linked with; the plugin's private copy keeps its own. The
 * process-wide jx_ubox_grow_fail_hook reaches every copy.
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

/*
 * Every copy of the layer in the process, the plugin's hidden one included,
 * refers to this function weakly and calls it before each growth when the
 * process defines it: a test program defines it (and exports it, as test
 * programs that load the plugin do) to make growth fail on a nonzero answer.
 * Hosts do not define it.
 */
int jx_ubox_grow_fail_hook(void);

#ifdef __cplusplus
}
#endif

#endif /* JX_UBOX_TESTING_H */
