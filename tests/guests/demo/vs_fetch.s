// Vertex shader whose attributes come from a fetch shader, called as the console's compiler calls
// it: the fetch shader's address in user data s[0:1], the table of vertex-buffer V#s at s[2:3].
// The fetch shader leaves the position in v[4:5] and the texture coordinate in v[6:7]; the
// coordinate is exported as parameter 0.
s_mov_b32 vcc_hi, 0x7fffffff // the offset of the binary-info block, written by the build
s_swappc_b64 s[0:1], s[0:1]
v_mov_b32 v8, 0
v_mov_b32 v9, 1.0
exp pos0 v4, v5, v8, v9 done
exp param0 v6, v7, v8, v9
s_endpgm
