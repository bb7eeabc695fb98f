#!/usr/bin/python3
"""Makes the static Anek Latin faces the page serves from the variable design.

Usage: make_fonts.py <variable font folder> <output folder>

Each face is one instance of the wdth/wght design (fontTools' varLib.instancer),
with the vertical metrics the stylesheet's line boxes are drawn for, saved as
WOFF2. The data family has tabular figures as its default digits.
"""
import os
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# Named weight -> position on the variable weight axis.
WEIGHTS = {400: 245, 500: 354, 600: 486, 700: 589}

FAMILIES = [
    # (file prefix, family name, width, named weights, default features)
    ("anek-text", "Anek Latin", 97.5, (400, 500, 600, 700), ()),
    ("anek-display", "Anek Latin Display", 94, (400, 500, 600, 700), ()),
    ("anek-data", "Anek Latin Data", 97.5, (400, 700), ("tnum", "zero")),
]

SUBSETS = ("latin", "latin-ext")

ASCENT, DESCENT, LINE_GAP = 1680, -520, 0


def set_metrics(font):
    hhea, os2 = font["hhea"], font["OS/2"]
    hhea.ascent, hhea.descent, hhea.lineGap = ASCENT, DESCENT, LINE_GAP
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = ASCENT, DESCENT, LINE_GAP
    os2.usWinAscent, os2.usWinDescent = ASCENT, -DESCENT
    os2.fsSelection |= 1 << 7  # USE_TYPO_METRICS


def single_substitutions(font, tag):
    """The one-to-one substitutions a feature makes, as a glyph map."""
    if "GSUB" not in font:
        return {}
    table = font["GSUB"].table
    mapping = {}
    for record in table.FeatureList.FeatureRecord:
        if record.FeatureTag != tag:
            continue
        for index in record.Feature.LookupListIndex:
            lookup = table.LookupList.Lookup[index]
            for sub in lookup.SubTable:
                if lookup.LookupType == 7:
                    sub = sub.ExtSubTable
                if hasattr(sub, "mapping"):
                    mapping.update(sub.mapping)
    return mapping


def make_default(font, tags):
    """Points the character map at the glyphs that the features substitute."""
    for tag in tags:
        mapping = single_substitutions(font, tag)
        if not mapping:
            continue
        for table in font["cmap"].tables:
            if table.isUnicode():
                for code, glyph in list(table.cmap.items()):
                    if glyph in mapping:
                        table.cmap[code] = mapping[glyph]


def set_family_name(font, family, weight):
    name = font["name"]
    style = "Regular" if weight == 400 else str(weight)
    for record in list(name.names):
        if record.nameID in (1, 16):
            name.setName(family, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (2, 17):
            name.setName(style, record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (4,):
            name.setName(f"{family} {style}", record.nameID, record.platformID, record.platEncID, record.langID)
    font["OS/2"].usWeightClass = weight


def main(source_dir, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for subset in SUBSETS:
        source = os.path.join(source_dir, f"anek-latin-{subset}-wdth-normal.woff2")
        for prefix, family, width, weights, features in FAMILIES:
            for weight in weights:
                font = TTFont(source)
                static = instancer.instantiateVariableFont(
                    font, {"wght": WEIGHTS[weight], "wdth": width})
                set_metrics(static)
                make_default(static, features)
                set_family_name(static, family, weight)
                static.recalcTimestamp = False  # same bytes on every build
                static.flavor = "woff2"
                target = os.path.join(out_dir, f"{prefix}-{weight}.{subset}.r2.woff2")
                static.save(target + ".tmp")
                os.replace(target + ".tmp", target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_fonts.py <variable font folder> <output folder>")
    main(sys.argv[1], sys.argv[2])
