// Vertex shader that reads its vertex buffer itself: the V# in user data s[0:3], records of six
// floats (x, y in clip space, then red, green, blue, alpha) indexed by the vertex index. Exports
// the position and the colour as parameter 0.
s_mov_b32 vcc_hi, 0x7fffffff // the offset of the binary-info block, written by the build
buffer_load_dwordx2 v[1:2], v0, s[0:3], 0 idxen
buffer_load_dwordx4 v[3:6], v0, s[0:3], 0 idxen offset:8
v_mov_b32 v7, 0
v_mov_b32 v8, 1.0
s_waitcnt vmcnt(0)
exp pos0 v1, v2, v7, v8 done
exp param0 v3, v4, v5, v6
s_endpgm
