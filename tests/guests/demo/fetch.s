// Fetch shader of vs_fetch.s: two V#s from the table at s[2:3] (position, texture coordinate),
// one two-component formatted load each by the vertex index, then back to the caller.
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
buffer_load_format_xy v[6:7], v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
