"""Prints the folder in which the python3 that runs it finds pure-Python
packages installed under PREFIX: where `cmake --install` puts the kessarin
package.   usage: python3 purelib.py PREFIX"""
import sys
import sysconfig

prefix = sys.argv[1].rstrip("/") or "/"
if "deb_system" in sysconfig.get_scheme_names():
    # Debian's python3 looks in /usr/lib/python3/dist-packages and in
    # /usr/local/lib/python3.X/dist-packages. Its sysconfig names the second
    # with a "local/" too many when given the prefix /usr/local.
    if prefix == "/usr":
        print(prefix + "/lib/python3/dist-packages")
    else:
        version = "%d.%d" % sys.version_info[:2]
        print(prefix + "/lib/python" + version + "/dist-packages")
else:
    print(sysconfig.get_path("purelib", vars={"base": prefix,
                                              "platbase": prefix}))
