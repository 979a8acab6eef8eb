<?xml version="1.0" encoding="UTF-8"?>
<!-- Alert to the global administrators: the update check found a newer
     version of the program ("QM") or of the outbreak protection add-on
     ("VT"). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:variable name="addOn" select="/root/Product = 'VT'"/>
  <xsl:template name="product">
    <xsl:choose>
      <xsl:when test="$addOn">[$Outbreak protection$]</xsl:when>
      <xsl:otherwise>Quillmere</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
  <xsl:template match="/root">
    <subject>[$New version available$]: <xsl:call-template name="product"/><xsl:text> </xsl:text><xsl:value-of select="NewVersion"/></subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$New version available$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3>[$New version available$]: <xsl:call-template name="product"/></h3>
        <p><b>[$Version$]:</b><xsl:text> </xsl:text><xsl:value-of select="NewVersion"/></p>
        <p>[$Install it from the software update page of the administration site.$]</p>
        <xsl:choose>
          <xsl:when test="$addOn">
            <p>
              <a href="{URLs/URL_VT_RELNOTES}">[$Release notes$]</a>
              <xsl:text> | </xsl:text>
              <a href="{URLs/URL_VT_OVERVIEW}">[$Product page$]</a>
            </p>
          </xsl:when>
          <xsl:otherwise>
            <p>
              <a href="{URLs/URL_QM_RELNOTES}">[$Release notes$]</a>
              <xsl:text> | </xsl:text>
              <a href="{URLs/URL_QM_OVERVIEW}">[$Product page$]</a>
            </p>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
