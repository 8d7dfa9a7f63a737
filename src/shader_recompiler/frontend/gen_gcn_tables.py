#!/usr/bin/env python3
"""Generates the GCN opcode enumeration, the opcode names and the per-encoding format tables.

Usage: gen_gcn_tables.py gcn_opcodes.txt OUT_DIR

The names come from gcn_opcodes.txt; every format record is derived here from the opcode's name and
encoding, so the tables have this one source. Writes OUT_DIR/gcn_opcodes.inc and OUT_DIR/gcn_classes.inc (enumerators) and
OUT_DIR/gcn_tables.inc (names, values, format tables, image sample-modifier masks).
"""

import re
import sys

ENCODINGS = [
    # name, encoding value, table size
    ("SOP2", 0x80000000, 45),
    ("SOPK", 0xB0000000, 22),
    ("SOP1", 0xBE800000, 54),
    ("SOPC", 0xBF000000, 17),
    ("SOPP", 0xBF800000, 28),
    ("VOPC", 0x7C000000, 248),
    ("VOP2", 0x00000000, 60),
    ("VOP1", 0x7E000000, 86),
    ("VOP3", 0xD0000000, 884),
    ("VINTRP", 0xC8000000, 3),
    ("SMRD", 0xC0000000, 32),
    ("DS", 0xD8000000, 256),
    ("MUBUF", 0xE0000000, 114),
    ("MTBUF", 0xE8000000, 8),
    ("MIMG", 0xF0000000, 112),
    ("EXP", 0xF8000000, 2),
    ("VOP3P", 0xCC000000, 36),
]

CATEGORIES = ["Undefined", "ScalarALU", "ScalarMemory", "VectorALU", "VectorMemory", "FlowControl",
              "DataShare", "VectorInterpolation", "Export", "DebugProfile"]

TYPES = ["Undefined", "Any", "Uint16", "Uint32", "Uint64", "Sint16", "Sint32", "Sint64", "Float16",
         "Float32", "Float64"]

TYPE_TOKENS = {"U16": "Uint16", "B16": "Uint16", "U32": "Uint32", "B32": "Uint32", "U64": "Uint64",
               "B64": "Uint64", "I16": "Sint16", "I32": "Sint32", "I64": "Sint64", "F16": "Float16",
               "F32": "Float32", "F64": "Float64"}

CLASSES = {
    0: "Undefined", 1: "ScalarArith", 2: "ScalarAbs", 3: "ScalarMove", 4: "ScalarMoveRelative",
    5: "ScalarCompare", 6: "ScalarSelect", 7: "ScalarLogic", 8: "ScalarBitManip",
    9: "ScalarBitField", 10: "ScalarSignExtend", 11: "ScalarSaveExec", 12: "ScalarQuadMask",
    13: "VectorMove", 14: "VectorMoveRelative", 15: "VectorLane", 16: "VectorLogic",
    17: "VectorBitField32", 18: "VectorLaneMask", 19: "VectorShift64", 20: "VectorFloatArith16",
    21: "VectorFloatArith32", 22: "VectorFloatRound32", 23: "VectorFloatExponent32",
    24: "VectorFloatTrans16", 25: "VectorFloatTrans32", 26: "VectorFloatCompare16",
    27: "VectorFloatCompare32", 28: "VectorFloatArith64", 29: "VectorFloatRound64",
    30: "VectorFloatExponent64", 31: "VectorFloatTrans64", 32: "VectorFloatCompare64",
    33: "VectorIntArith16", 34: "VectorIntArith32", 35: "VectorIntArith64",
    36: "VectorIntCompare16", 37: "VectorIntCompare32", 38: "VectorIntCompare64",
    39: "VectorConvert", 40: "VectorFloatGraphics", 41: "VectorIntGraphics", 42: "VectorMisc",
    43: "ScalarProgramFlow", 44: "ScalarSync", 45: "ScalarNop", 46: "ScalarCacheInvalidate",
    48: "ScalarSetRegister", 50: "ScalarMemoryRead", 51: "ScalarMemoryUtility",
    52: "VectorMemoryBuffer", 53: "VectorMemoryBufferFormat", 54: "VectorMemoryBufferAtomic",
    55: "VectorMemoryImage", 56: "VectorMemoryImageSample", 57: "VectorMemoryImageQuery",
    58: "VectorMemoryCacheInvalidate", 59: "DataShareRead", 60: "DataShareWrite",
    61: "DataShareExchange", 62: "DataShareConditionalExchange", 63: "DataShareWrap",
    64: "DataShareAtomicArith32", 65: "DataShareAtomicArith64", 66: "DataShareAtomicMinMax32",
    67: "DataShareAtomicMinMax64", 68: "DataShareCompareStore32", 69: "DataShareCompareStore64",
    70: "DataShareAtomicLogic32", 71: "DataShareAtomicLogic64", 72: "DataShareAppendConsume",
    73: "DataShareSwizzle", 74: "DataShareNop", 75: "GlobalDataShareSemaphore",
    76: "GlobalDataShareOrderedCount", 77: "VectorInterpAttribute", 78: "ExportData",
    79: "ScalarProfile",
}
CLASS_BY_NAME = {v: k for k, v in CLASSES.items()}

EXPLICIT_CLASS = {
    "ScalarArith": "S_ADD_U32 S_SUB_U32 S_ADD_I32 S_SUB_I32 S_ADDC_U32 S_SUBB_U32 S_MUL_I32 "
                   "S_ADDK_I32 S_MULK_I32",
    "ScalarAbs": "S_ABSDIFF_I32 S_ABS_I32",
    "ScalarMove": "S_MOVK_I32 S_CMOVK_I32 S_MOV_B32 S_MOV_B64 S_CMOV_B32 S_CMOV_B64",
    "ScalarMoveRelative": "S_MOVRELS_B32 S_MOVRELS_B64 S_MOVRELD_B32 S_MOVRELD_B64",
    "ScalarCompare": "S_MIN_I32 S_MIN_U32 S_MAX_I32 S_MAX_U32 S_BITCMP0_B32 S_BITCMP1_B32 "
                     "S_BITCMP0_B64 S_BITCMP1_B64",
    "ScalarSelect": "S_CSELECT_B32 S_CSELECT_B64",
    "ScalarBitField": "S_BFM_B32 S_BFM_B64 S_BFE_U32 S_BFE_I32 S_BFE_U64 S_BFE_I64",
    "ScalarSignExtend": "S_SEXT_I32_I8 S_SEXT_I32_I16",
    "ScalarQuadMask": "S_WQM_B32 S_WQM_B64 S_QUADMASK_B32 S_QUADMASK_B64",
    "VectorMove": "V_MOV_B32",
    "VectorMoveRelative": "V_MOVRELD_B32 V_MOVRELS_B32 V_MOVRELSD_B32",
    "VectorLane": "V_READLANE_B32 V_WRITELANE_B32 V_READFIRSTLANE_B32",
    "VectorLogic": "V_AND_B32 V_OR_B32 V_XOR_B32 V_NOT_B32 V_BFI_B32",
    "VectorBitField32": "V_LSHR_B32 V_LSHRREV_B32 V_ASHR_I32 V_ASHRREV_I32 V_LSHL_B32 V_LSHLREV_B32 "
                        "V_BFM_B32 V_BFREV_B32 V_FFBH_U32 V_FFBL_B32 V_FFBH_I32 V_BFE_U32 V_BFE_I32 "
                        "V_ALIGNBIT_B32 V_ALIGNBYTE_B32",
    "VectorLaneMask": "V_CNDMASK_B32 V_BCNT_U32_B32 V_MBCNT_LO_U32_B32 V_MBCNT_HI_U32_B32",
    "VectorShift64": "V_LSHL_B64 V_LSHR_B64 V_ASHR_I64",
    "VectorFloatArith16": "V_ADD_F16 V_SUB_F16 V_SUBREV_F16 V_MUL_F16 V_MAX_F16 V_MIN_F16 "
                          "V_LDEXP_F16 V_MAD_F16 V_MIN3_F16 V_MAX3_F16 V_MED3_F16 V_PK_FMA_F16 "
                          "V_PK_ADD_F16 V_PK_MUL_F16 V_PK_MIN_F16 V_PK_MAX_F16",
    "VectorFloatArith32": "V_ADD_F32 V_SUB_F32 V_SUBREV_F32 V_MAC_LEGACY_F32 V_MUL_LEGACY_F32 "
                          "V_MUL_F32 V_MIN_LEGACY_F32 V_MAX_LEGACY_F32 V_MIN_F32 V_MAX_F32 V_MAC_F32 "
                          "V_MADMK_F32 V_MADAK_F32 V_MAD_LEGACY_F32 V_MAD_F32 V_FMA_F32 V_MIN3_F32 "
                          "V_MAX3_F32 V_MED3_F32 V_MAD_MIX_F32 V_MAD_MIXLO_F16 V_MAD_MIXHI_F16",
    "VectorFloatRound32": "V_FRACT_F32 V_TRUNC_F32 V_CEIL_F32 V_RNDNE_F32 V_FLOOR_F32",
    "VectorFloatExponent32": "V_LDEXP_F32 V_FREXP_EXP_I32_F32 V_FREXP_MANT_F32",
    "VectorFloatTrans16": "V_RCP_F16 V_SQRT_F16",
    "VectorFloatTrans32": "V_EXP_F32 V_LOG_CLAMP_F32 V_LOG_F32 V_RCP_CLAMP_F32 V_RCP_LEGACY_F32 "
                          "V_RCP_F32 V_RCP_IFLAG_F32 V_RSQ_CLAMP_F32 V_RSQ_LEGACY_F32 V_RSQ_F32 "
                          "V_SQRT_F32 V_SIN_F32 V_COS_F32 V_DIV_FIXUP_F32 V_DIV_SCALE_F32 "
                          "V_DIV_FMAS_F32",
    "VectorFloatArith64": "V_FMA_F64 V_ADD_F64 V_MUL_F64 V_MIN_F64 V_MAX_F64",
    "VectorFloatRound64": "V_TRUNC_F64 V_CEIL_F64 V_RNDNE_F64 V_FLOOR_F64 V_FRACT_F64",
    "VectorFloatExponent64": "V_LDEXP_F64 V_FREXP_EXP_I32_F64 V_FREXP_MANT_F64",
    "VectorFloatTrans64": "V_RCP_F64 V_RCP_CLAMP_F64 V_RSQ_F64 V_RSQ_CLAMP_F64 V_SQRT_F64 "
                          "V_DIV_FIXUP_F64 V_DIV_SCALE_F64 V_DIV_FMAS_F64 V_TRIG_PREOP_F64",
    "VectorIntArith16": "V_ADD_NC_U16 V_LSHRREV_B16 V_ASHRREV_I16 V_ADD_NC_I16 V_SUB_NC_I16 "
                        "V_LSHLREV_B16 V_MAD_I16 V_PK_MAD_I16 V_PK_MUL_LO_U16 V_PK_ADD_I16 "
                        "V_PK_SUB_I16 V_PK_LSHLREV_B16 V_PK_LSHRREV_B16 V_PK_ASHRREV_I16 "
                        "V_PK_MAX_I16 V_PK_MIN_I16 V_PK_MAD_U16 V_PK_ADD_U16 V_PK_SUB_U16 "
                        "V_PK_MAX_U16 V_PK_MIN_U16",
    "VectorIntArith32": "V_MUL_I32_I24 V_MUL_HI_I32_I24 V_MUL_U32_U24 V_MUL_HI_U32_U24 V_MIN_I32 "
                        "V_MAX_I32 V_MIN_U32 V_MAX_U32 V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 "
                        "V_SUBB_U32 V_SUBBREV_U32 V_MAD_I32_I24 V_MAD_U32_U24 V_MIN3_I32 V_MIN3_U32 "
                        "V_MAX3_I32 V_MAX3_U32 V_MED3_I32 V_MED3_U32 V_MUL_LO_U32 V_MUL_HI_U32 "
                        "V_MUL_LO_I32 V_MUL_HI_I32 V_SUB_CO_U32 V_LSHL_ADD_U32 V_ADD_LSHL_U32 "
                        "V_ADD3_U32 V_LSHL_OR_B32 V_AND_OR_B32 V_OR3_B32",
    "VectorIntArith64": "V_MAD_U64_U32 V_MAD_I64_I32",
    "VectorConvert": "V_CVT_PKACCUM_U8_F32 V_CVT_PKNORM_I16_F32 V_CVT_PKNORM_U16_F32 "
                     "V_CVT_PKRTZ_F16_F32 V_CVT_PK_U16_U32 V_CVT_PK_I16_I32 V_CVT_PK_U8_F32",
    "VectorFloatGraphics": "V_CUBEID_F32 V_CUBESC_F32 V_CUBETC_F32 V_CUBEMA_F32 V_MULLIT_F32",
    "VectorIntGraphics": "V_LERP_U8 V_SAD_U8 V_SAD_HI_U8 V_SAD_U16 V_SAD_U32 V_MSAD_U8 "
                         "V_MQSAD_U32_U8",
    "VectorMisc": "V_NOP V_CLREXCP",
    "ScalarProgramFlow": "S_CBRANCH_G_FORK S_CBRANCH_I_FORK S_GETREG_B32 S_GETPC_B64 S_SETPC_B64 "
                         "S_SWAPPC_B64 S_CBRANCH_JOIN S_SETVSKIP S_ENDPGM S_BRANCH S_CBRANCH_SCC0 "
                         "S_CBRANCH_SCC1 S_CBRANCH_VCCZ S_CBRANCH_VCCNZ S_CBRANCH_EXECZ "
                         "S_CBRANCH_EXECNZ S_SENDMSG S_SENDMSGHALT",
    "ScalarSync": "S_BARRIER S_WAITCNT S_SLEEP S_SETPRIO DS_GWS_BARRIER",
    "ScalarNop": "S_NOP",
    "ScalarCacheInvalidate": "S_ICACHE_INV",
    "ScalarSetRegister": "S_SETREG_B32 S_SETREG_IMM32_B32",
    "ScalarMemoryUtility": "S_MEMTIME S_DCACHE_INV",
    "VectorMemoryImageQuery": "IMAGE_GET_RESINFO IMAGE_GET_LOD",
    "VectorMemoryCacheInvalidate": "BUFFER_WBINVL1_SC BUFFER_WBINVL1",
    "DataShareConditionalExchange": "DS_CONDXCHG32_RTN_B64",
    "DataShareWrap": "DS_WRAP_RTN_B32",
    "DataShareAppendConsume": "DS_CONSUME DS_APPEND",
    "DataShareSwizzle": "DS_SWIZZLE_B32",
    "DataShareNop": "DS_NOP",
    "GlobalDataShareSemaphore": "DS_GWS_SEMA_RELEASE_ALL DS_GWS_INIT DS_GWS_SEMA_V DS_GWS_SEMA_BR "
                                "DS_GWS_SEMA_P",
    "GlobalDataShareOrderedCount": "DS_ORDERED_COUNT",
    "VectorInterpAttribute": "V_INTERP_P1_F32 V_INTERP_P2_F32 V_INTERP_MOV_F32",
    "ExportData": "EXP",
    "ScalarProfile": "S_INCPERFLEVEL S_DECPERFLEVEL S_TTRACEDATA",
}
CLASS_OF = {}
for cls, names in EXPLICIT_CLASS.items():
    for n in names.split():
        assert n not in CLASS_OF, n
        CLASS_OF[n] = cls

UNDEFINED_CLASS = set("S_RFE_B64 S_MOV_FED_B32 V_MOV_FED_B32 S_SETHALT S_TRAP S_CBRANCH_CDBGSYS "
                      "S_CBRANCH_CDBGUSER S_CBRANCH_CDBGSYS_OR_USER S_CBRANCH_CDBGSYS_AND_USER "
                      "V_QSAD_U8 V_MQSAD_U8 DS_WRITE_B96 DS_WRITE_B128 DS_CONDXCHG32_RTN_B128 "
                      "DS_READ_B96 DS_READ_B128 S_SETKILL S_GETREG_REGRD_B32 S_MOV_REGRD_B32 "
                      "V_LOG_LEGACY_F32 V_EXP_LEGACY_F32".split())


def tokens(name):
    return name.split("_")


def type_tokens(name):
    return [TYPE_TOKENS[t] for t in tokens(name)[1:] if t in TYPE_TOKENS]


def class_of(name, enc, vop3_form):
    if vop3_form and name in ("V_CVT_F32_I32", "V_CVT_F32_U32", "V_CVT_U32_F32", "V_CVT_I32_F32"):
        return "VectorFloatTrans32"
    if name in CLASS_OF:
        return CLASS_OF[name]
    if name in UNDEFINED_CLASS:
        return "Undefined"
    t = tokens(name)
    if name.startswith("S_CMPK_") or name.startswith("S_CMP_"):
        return "ScalarCompare"
    if t[0] == "S" and t[1] in ("AND", "OR", "XOR", "ANDN2", "ORN2", "NAND", "NOR", "XNOR", "NOT") \
            and len(t) == 3:
        return "ScalarLogic"
    if name.endswith("_SAVEEXEC_B64"):
        return "ScalarSaveExec"
    if t[0] == "S" and t[1] in ("LSHL", "LSHR", "ASHR", "BREV", "BCNT0", "BCNT1", "FF0", "FF1",
                                "FLBIT", "BITSET0", "BITSET1"):
        return "ScalarBitManip"
    if name.startswith("V_CMP"):
        ty = t[-1]
        if ty == "F16":
            return "VectorFloatCompare16"
        if ty == "F32":
            return "VectorFloatCompare32"
        if ty == "F64":
            return "VectorFloatCompare64"
        if ty in ("I16", "U16"):
            return "VectorIntCompare16"
        if ty in ("I32", "U32"):
            return "VectorIntCompare32"
        if ty in ("I64", "U64"):
            return "VectorIntCompare64"
    if enc == "VOP1" and name.startswith("V_CVT_"):
        return "VectorConvert"
    if enc == "SMRD" and ("LOAD_DWORD" in name):
        return "ScalarMemoryRead"
    if enc == "MUBUF":
        if name.startswith("BUFFER_WBINVL1"):
            return ("Any", "Any")
        if name.startswith("BUFFER_ATOMIC_"):
            return "VectorMemoryBufferAtomic"
        if "_FORMAT_" in name:
            return "VectorMemoryBufferFormat"
        return "VectorMemoryBuffer"
    if enc == "MTBUF":
        return "VectorMemoryBufferFormat"
    if enc == "MIMG":
        if name.startswith("IMAGE_SAMPLE") or name.startswith("IMAGE_GATHER4"):
            return "VectorMemoryImageSample"
        return "VectorMemoryImage"
    if enc == "DS":
        bits64 = name.endswith("64")
        if name.startswith("DS_READ"):
            return "DataShareRead"
        if name.startswith("DS_WRITE"):
            return "DataShareWrite"
        if name.startswith("DS_WRXCHG"):
            return "DataShareExchange"
        op = t[1]
        if op in ("ADD", "SUB", "RSUB", "INC", "DEC"):
            return "DataShareAtomicArith64" if bits64 else "DataShareAtomicArith32"
        if op in ("MIN", "MAX"):
            return "DataShareAtomicMinMax64" if bits64 else "DataShareAtomicMinMax32"
        if op == "CMPST":
            return "DataShareCompareStore64" if bits64 else "DataShareCompareStore32"
        if op in ("AND", "OR", "XOR", "MSKOR"):
            return "DataShareAtomicLogic64" if bits64 else "DataShareAtomicLogic32"
    raise SystemExit(f"no class for {name} ({enc})")


SCALAR_FLOW_EXTRA = set("S_CBRANCH_G_FORK S_CBRANCH_I_FORK S_GETREG_B32 S_SETREG_B32 "
                        "S_SETREG_IMM32_B32 S_GETPC_B64 S_SETPC_B64 S_SWAPPC_B64 S_CBRANCH_JOIN "
                        "S_SETVSKIP".split())


def category_of(name, enc):
    if enc in ("SOP2", "SOPK", "SOP1", "SOPC"):
        if name in SCALAR_FLOW_EXTRA:
            return "FlowControl"
        if name in ("S_RFE_B64", "S_MOV_FED_B32", "S_GETREG_REGRD_B32", "S_MOV_REGRD_B32"):
            return "Undefined"
        return "ScalarALU"
    if enc == "SOPP":
        if name in ("S_INCPERFLEVEL", "S_DECPERFLEVEL", "S_TTRACEDATA"):
            return "DebugProfile"
        if name in ("S_SETKILL", "S_SETHALT") or name.startswith("S_CBRANCH_CDBG"):
            return "Undefined"
        return "FlowControl"
    if enc in ("VOPC", "VOP2", "VOP1", "VOP3", "VOP3P"):
        if name in ("V_MOV_FED_B32", "V_QSAD_U8", "V_MQSAD_U8"):
            return "Undefined"
        return "VectorALU"
    if enc == "SMRD":
        return "ScalarMemory"
    if enc in ("MUBUF", "MTBUF", "MIMG"):
        return "VectorMemory"
    if enc == "DS":
        if name == "DS_GWS_BARRIER":
            return "FlowControl"
        if name in ("DS_WRITE_B96", "DS_WRITE_B128", "DS_CONDXCHG32_RTN_B128", "DS_READ_B96",
                    "DS_READ_B128"):
            return "Undefined"
        return "DataShare"
    if enc == "VINTRP":
        return "VectorInterpolation"
    if enc == "EXP":
        return "Export"
    raise SystemExit(enc)


VOP3_TWO_SOURCES = set("V_LSHL_B64 V_LSHR_B64 V_ASHR_I64 V_ADD_F64 V_MUL_F64 V_MIN_F64 V_MAX_F64 "
                       "V_LDEXP_F64 V_MUL_LO_U32 V_MUL_HI_U32 V_MUL_LO_I32 V_MUL_HI_I32 "
                       "V_TRIG_PREOP_F64 V_ADD_NC_U16 V_LSHRREV_B16 V_ASHRREV_I16 V_ADD_NC_I16 "
                       "V_SUB_NC_I16 V_SUB_CO_U32 V_LSHLREV_B16".split())
CARRY = set("V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 V_SUBB_U32 V_SUBBREV_U32".split())


def src_count_of(name, enc, origin):
    if enc in ("SOP2", "SOPC", "VOPC", "VOP2"):
        return 2
    if enc in ("SOPK", "SOPP"):
        return 0
    if enc in ("SOP1", "VOP1"):
        return 0 if name in ("S_GETPC_B64", "V_NOP") else 1
    if enc == "SMRD":
        return 0 if name == "S_MEMTIME" else 1
    if enc == "VINTRP":
        return 1
    if enc == "DS":
        return 3
    if enc in ("MUBUF", "MTBUF", "MIMG", "EXP"):
        return 4
    if enc == "VOP3":
        if origin in ("VOPC", "VOP2"):
            return 3 if name in ("V_CNDMASK_B32", "V_MADMK_F32", "V_MADAK_F32") or name in CARRY \
                else 2
        if origin == "VOP1":
            return 1
        return 2 if name in VOP3_TWO_SOURCES else 3
    if enc == "VOP3P":
        return 3 if name in ("V_PK_MAD_I16", "V_PK_MAD_U16", "V_PK_FMA_F16", "V_MAD_MIX_F32",
                             "V_MAD_MIXLO_F16", "V_MAD_MIXHI_F16") else 2
    raise SystemExit(enc)


TYPE_EXCEPTIONS = {
    "S_SEXT_I32_I16": ("Sint32", "Sint32"),
    "V_CVT_PKACCUM_U8_F32": ("Float32", "Uint32"), "V_CVT_PKNORM_U16_F32": ("Float32", "Uint32"),
    "V_CVT_PKRTZ_F16_F32": ("Float32", "Uint32"), "V_CVT_PK_U8_F32": ("Float32", "Uint32"),
    "V_CVT_PKNORM_I16_F32": ("Float32", "Sint32"), "V_CVT_PK_U16_U32": ("Uint32", "Uint32"),
    "V_CVT_PK_I16_I32": ("Sint32", "Sint32"), "V_CVT_OFF_F32_I4": ("Sint32", "Float32"),
    "V_LERP_U8": ("Uint32", "Uint32"), "V_SAD_U8": ("Uint32", "Uint32"),
    "V_SAD_HI_U8": ("Uint32", "Uint32"), "V_SAD_U16": ("Uint32", "Uint32"),
    "V_MSAD_U8": ("Uint32", "Uint32"), "V_QSAD_U8": ("Uint32", "Uint32"),
    "V_MQSAD_U8": ("Uint32", "Uint32"), "V_PK_ASHRREV_I16": ("Sint16", "Uint16"),
    "V_MAD_MIXLO_F16": ("Float32", "Float32"), "V_MAD_MIXHI_F16": ("Float32", "Float32"),
    "DS_WRITE_B8": ("Uint32", "Uint32"), "DS_WRITE_B16": ("Uint32", "Uint32"),
    "DS_READ_U8": ("Uint32", "Uint32"), "DS_READ_U16": ("Uint32", "Uint32"),
    "DS_CONSUME": ("Uint32", "Uint32"), "DS_APPEND": ("Uint32", "Uint32"),
    "DS_ORDERED_COUNT": ("Uint32", "Uint32"), "DS_READ_I8": ("Sint32", "Sint32"),
    "DS_READ_I16": ("Sint32", "Sint32"),
    # Instructions without operands: the no-ops and cache invalidations.
    "V_CLREXCP": ("Any", "Any"), "DS_NOP": ("Any", "Any"),
}


def types_of(name, enc, origin):
    """(source type, destination type)."""
    if enc == "SOPP":
        return ("Any", "Any")
    if enc == "SMRD":
        if name.startswith("S_LOAD_DWORD"):
            return ("Uint32", "Uint32")
        if name.startswith("S_BUFFER_LOAD_DWORD"):
            return ("Float32", "Float32")
        if name == "S_MEMTIME":
            return ("Any", "Uint64")
        if name == "S_DCACHE_INV":
            return ("Any", "Any")
        return ("Undefined", "Undefined")
    if enc == "MUBUF":
        if name.startswith("BUFFER_WBINVL1"):
            return ("Any", "Any")
        if name.startswith("BUFFER_ATOMIC_"):
            fl = name in ("BUFFER_ATOMIC_FCMPSWAP", "BUFFER_ATOMIC_FMIN", "BUFFER_ATOMIC_FMAX")
            if name.endswith("_X2"):
                fl = name[:-3] in ("BUFFER_ATOMIC_FCMPSWAP", "BUFFER_ATOMIC_FMIN",
                                   "BUFFER_ATOMIC_FMAX")
                return ("Float64", "Float64") if fl else ("Uint64", "Uint32")
            return ("Float32", "Float32") if fl else ("Uint32", "Uint32")
        return ("Uint32", "Float32")
    if enc == "MTBUF":
        return ("Uint32", "Float32")
    if enc == "MIMG":
        if name.startswith("IMAGE_LOAD") or name.startswith("IMAGE_STORE"):
            return ("Uint32", "Float32")
        if name in ("IMAGE_ATOMIC_SMIN", "IMAGE_ATOMIC_SMAX"):
            return ("Sint32", "Sint32")
        if name in ("IMAGE_ATOMIC_FCMPSWAP", "IMAGE_ATOMIC_FMIN", "IMAGE_ATOMIC_FMAX"):
            return ("Float32", "Float32")
        if name == "IMAGE_GET_RESINFO" or name.startswith("IMAGE_ATOMIC_"):
            return ("Uint32", "Uint32")
        if name.startswith("IMAGE_SAMPLE") or name == "IMAGE_GET_LOD":
            return ("Float32", "Float32")
        if name.startswith("IMAGE_GATHER4"):
            return ("Uint32", "Float32")
        raise SystemExit(name)
    if enc == "VINTRP":
        return ("Float32", "Float32")
    if enc == "EXP":
        return ("Float32", "Any")
    if name in TYPE_EXCEPTIONS:
        return TYPE_EXCEPTIONS[name]
    if name.startswith("V_CVT_F32_UBYTE") and origin == "VOP1":
        return ("Uint32", "Float32")
    if name == "V_NOP" and origin == "VOP1":
        return ("Any", "Any")
    tt = type_tokens(name)
    if not tt:
        return None
    return (tt[-1], tt[0])


# Opcodes that stop decoding: fork and join branches, the global data share, the debug-only and
# unimplemented forms. Valid instructions the translators handle (the no-ops, the cache
# invalidations, the 16-bit compares and the VOP3 forms of VOP1 opcodes) are not listed.
UNSUPPORTED = {
    "SOP2": {"S_CBRANCH_G_FORK"}, "SOPK": {"S_CBRANCH_I_FORK", "S_GETREG_REGRD_B32"},
    "SOP1": {"S_CBRANCH_JOIN", "S_MOV_REGRD_B32"}, "SOPC": {"S_SETVSKIP"}, "SOPP": {"S_SETKILL"},
    "VOP2": {"V_SUBREV_F16", "V_LDEXP_F16"},
    "VOP1": {"V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32"},
    "VOP3": {"V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32"},
    "DS": set("DS_GWS_SEMA_RELEASE_ALL DS_GWS_INIT DS_GWS_SEMA_V DS_GWS_SEMA_BR DS_GWS_SEMA_P "
              "DS_GWS_BARRIER DS_WRITE_B96 DS_WRITE_B128 DS_CONDXCHG32_RTN_B128 DS_READ_B96 "
              "DS_READ_B128".split()),
    "MIMG": set("IMAGE_SAMPLE_CD_CL IMAGE_SAMPLE_C_CD IMAGE_SAMPLE_C_CD_CL IMAGE_SAMPLE_CD_O "
                "IMAGE_SAMPLE_CD_CL_O IMAGE_SAMPLE_C_CD_O IMAGE_SAMPLE_C_CD_CL_O".split()),
}

MIMG_FLAGS = {"L": 1, "B": 2, "CL": 4, "D": 8, "CD": 16, "LZ": 32, "C": 64, "O": 128}


def mimg_mask(name):
    if name is None or name == "IMAGE_GET_LOD":
        return 0
    if name.startswith("IMAGE_SAMPLE"):
        rest = name[len("IMAGE_SAMPLE"):]
    elif name.startswith("IMAGE_GATHER4"):
        rest = name[len("IMAGE_GATHER4"):]
    else:
        return 0
    mask = 0
    for t in rest.split("_"):
        if t:
            mask |= MIMG_FLAGS[t]
    return mask


def parse_names(path):
    per_enc = {}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        head, rest = line.split(": ", 1)
        parts = head.split()
        enc, base = parts[0], int(parts[1])
        field = int(parts[2][1:]) if len(parts) > 2 else 0
        fields = {}
        for item in [x.strip() for x in rest.split(", ")]:
            m = re.fullmatch(r"\(fields? (\d+)(?:-(\d+))? none\)", item)
            if m:
                lo = int(m.group(1))
                hi = int(m.group(2) or lo)
                assert lo == field, (enc, item, field)
                field = hi + 1
                continue
            assert re.fullmatch(r"[A-Z0-9_]+", item), item
            fields[field] = item
            field += 1
        per_enc[enc] = (base, fields)
    return per_enc


def main():
    src, out_dir = sys.argv[1], sys.argv[2]
    per_enc = parse_names(src)

    values = {}
    for enc, (base, fields) in per_enc.items():
        for f, n in fields.items():
            assert n not in values or enc == "VOP3", n
            values[n] = base + f
    assert len(values) == 906, len(values)

    # Rows: per encoding a list of (name or None, origin encoding).
    rows = {}
    for enc, _, size in ENCODINGS:
        if enc == "VOP3":
            continue
        fields = per_enc[enc][1]
        rows[enc] = [(fields.get(f), enc) for f in range(size)]
    vop3 = []
    own = per_enc["VOP3"][1]
    for s in range(884):
        if s < 248:
            vop3.append((per_enc["VOPC"][1].get(s), "VOPC"))
        elif 256 <= s < 316:
            vop3.append((per_enc["VOP2"][1].get(s - 256), "VOP2"))
        elif 384 <= s < 470:
            vop3.append((per_enc["VOP1"][1].get(s - 384), "VOP1"))
        else:
            vop3.append((own.get(s), "VOP3"))
    rows["VOP3"] = vop3

    tables = {}
    for enc, _, size in ENCODINGS:
        recs = []
        for name, origin in rows[enc]:
            if name is None:
                if enc == "SMRD" and len(recs) == 29:
                    recs.append(("ScalarMemoryUtility", "ScalarMemory", 1, 0, "Undefined",
                                 "Undefined"))
                else:
                    recs.append(("Undefined", "Undefined", 0, 0, "Undefined", "Undefined"))
                continue
            vop3_form = enc == "VOP3" and origin != "VOP3"
            cls = class_of(name, origin, vop3_form)
            cat = category_of(name, enc)
            sc = src_count_of(name, enc, origin)
            ty = types_of(name, enc, origin)
            unsupported = name in UNSUPPORTED.get(enc, set())
            if enc == "VOP3" and name in ("V_SUBREV_F16", "V_LDEXP_F16"):
                unsupported = False
            if unsupported:
                ty = ("Undefined", "Undefined")
            if ty is None:
                raise SystemExit(f"no types for {name} ({enc})")
            recs.append((cls, cat, sc, 1, ty[0], ty[1]))
        assert len(recs) == size, (enc, len(recs))
        tables[enc] = recs

    with open(f"{out_dir}/gcn_opcodes.inc", "w") as f:
        f.write("// generated by gen_gcn_tables.py from gcn_opcodes.txt; do not edit.\n")
        for n, v in sorted(values.items(), key=lambda kv: kv[1]):
            f.write(f"{n} = {v},\n")

    with open(f"{out_dir}/gcn_classes.inc", "w") as f:
        f.write("// generated by gen_gcn_tables.py; do not edit.\n")
        for v, n in sorted(CLASSES.items()):
            f.write(f"{n} = {v},\n")

    with open(f"{out_dir}/gcn_tables.inc", "w") as f:
        f.write("// generated by gen_gcn_tables.py from gcn_opcodes.txt; do not edit.\n")
        ordered = sorted(values.items(), key=lambda kv: kv[1])
        f.write(f"constexpr std::array<std::string_view, {len(ordered)}> kOpcodeNames{{\n")
        for n, _ in ordered:
            f.write(f'    "{n}",\n')
        f.write("};\n")
        f.write(f"constexpr std::array<u32, {len(ordered)}> kOpcodeValues{{\n")
        for _, v in ordered:
            f.write(f"    {v},\n")
        f.write("};\n")
        for enc, _, size in ENCODINGS:
            f.write(f"constexpr std::array<OpcodeFormat, {size}> kFormat{enc}{{{{\n")
            for field, (cls, cat, sc, dc, st, dt) in enumerate(tables[enc]):
                f.write(f"    {{InstructionClass::{cls}, InstructionCategory::{cat}, {sc}, {dc}, "
                        f"ScalarType::{st}, ScalarType::{dt}}}, // {field}\n")
            f.write("}};\n")
        masks = [mimg_mask(per_enc["MIMG"][1].get(fld)) for fld in range(33, 112)]
        assert len(masks) == 79
        f.write("constexpr std::array<u8, 79> kImageSampleModifiers{\n")
        for i in range(0, 79, 16):
            f.write("    " + ", ".join(str(m) for m in masks[i:i + 16]) + ",\n")
        f.write("};\n")


if __name__ == "__main__":
    main()
