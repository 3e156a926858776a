#!/usr/bin/python3
"""FTP servers for the benchmarks, on a free port of 127.0.0.1; the port is
printed on the first line of the standard output once the server listens.

  ftp_serve.py inetd DAEMON [ARG...]
      an inetd of its own: runs the daemon for every connection, the
      connection as its standard input and output
  ftp_serve.py pyftpdlib ROOT
      pyftpdlib serving ROOT to anonymous users, read only
"""
import os
import signal
import socket
import sys


def inetd(argv):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    # Ended daemons are reaped by the kernel.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        conn, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            os.dup2(conn.fileno(), 0)
            os.dup2(conn.fileno(), 1)
            conn.close()
            os.execv(argv[0], argv)
        conn.close()


def pyftpdlib(root):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.masquerade_address = "127.0.0.1"
    server = FTPServer(("127.0.0.1", 0), handler)
    server.max_cons = 64
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "inetd":
        inetd(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "pyftpdlib":
        pyftpdlib(sys.argv[2])
    else:
        sys.exit(__doc__)
