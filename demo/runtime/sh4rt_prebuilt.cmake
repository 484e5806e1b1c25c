# Settings of the prebuilt runtime (read by grimhollow-setup's link step).
set(SH4RT_PREBUILT_SYSLIBS "bcrypt winpthread")
set(SH4RT_PREBUILT_OVERLAY_SYSLIBS "")
set(SH4RT_PREBUILT_LTO "OFF")
