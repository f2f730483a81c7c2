Return-Path: <bounce@example.net>
Received: from mx2.example.org (mx2.example.org [192.0.2.25])
	by mail.example.com with ESMTPS id 695647F8
	for <fax@example.com>; Thu, 01 Jan 2026 10:10:00 +0000
From: "Carla Dupont" <carla.dupont@example.org>
To: "Sales/North" <5559876@fax.example.com>
Subject: Price list update
Date: Thu, 01 Jan 2026 11:10:00 +0100
Message-ID: <a81c2f0e-price@example.org>
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="alt-7d1f0c"

--alt-7d1f0c
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Dear colleagues,

from 1 February the prices below apply - all in EUR:
Widget A  12,50 EUR
Widget B & wall mount  19,90 EUR
Caf=C3=A9 orders of <5 units get no discount.

Kind regards
Carla Dupont

--alt-7d1f0c
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: quoted-printable

<!DOCTYPE html>
<html><head><meta charset=3D"utf-8">
<style type=3D"text/css">
body { font-family: Arial, sans-serif; font-size: 11pt; }
p.note { color: #c00000; }
</style></head>
<body>
<p>Dear colleagues,</p>
<p>from 1 February the prices below apply &#8211; all in &euro;:</p>
<div>Widget A&nbsp;&nbsp;12,50 &euro;</div>
<div>Widget B &amp; wall mount&nbsp;&nbsp;19,90 &euro;</div>
<p class=3D"note">Caf=C3=A9 orders of &lt;5 units get no discount.</p>
<p>Kind regards<br>Carla Dupont</p>
</body></html>

--alt-7d1f0c--
