
# The kit is encrypted: a wrong password ends it before any encrypted entry
# is read.
larkspur::loadMiniarc
try {
    ::larkspur::kitpassword::unlock [info nameofexecutable]
} on error {message} {
    puts stderr "[file tail [info nameofexecutable]]: $message"
    exit 1
}
