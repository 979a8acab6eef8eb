<?xml version="1.0" encoding="UTF-8"?>
<!-- One certificate's details (with id), or the certificate rows that the
     TLS settings page loads. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="ssl_certificate.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Server certificate$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <xsl:choose>
        <xsl:when test="Certificates">
          <xsl:call-template name="qm-certificate-table"/>
        </xsl:when>
        <xsl:otherwise>
          <xsl:call-template name="qm-certificate-details"/>
        </xsl:otherwise>
      </xsl:choose>
    </div>
    <p><a href="Quillmere.dll?view=ssl_certificate">[$Server certificates$]</a></p>
  </xsl:template>
</xsl:stylesheet>
