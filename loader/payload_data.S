// The payload file, unchanged, behind the loader's read-only texts.  The
// image step assembles this in the output folder, where it has put the file.
    .section .payload, "a", @progbits
    .incbin "payload.lzma"
