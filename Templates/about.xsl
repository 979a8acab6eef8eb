<?xml version="1.0" encoding="UTF-8"?>
<!-- About: the versions that run and where to find help. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$About Quillmere$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <dl class="qm-facts">
      <dt>[$Version$]</dt>
      <dd id="qm-version"><xsl:value-of select="Quillmere/Version"/></dd>
      <dt>[$Built$]</dt>
      <dd><xsl:value-of select="Quillmere/Built"/></dd>
      <dt>[$Outbreak protection add-on$]</dt>
      <dd id="qm-addon-version">
        <xsl:choose>
          <xsl:when test="VTVersion != ''"><xsl:value-of select="VTVersion"/></xsl:when>
          <xsl:when test="VTVersion">[$Installed$]</xsl:when>
          <xsl:otherwise>[$Not installed$]</xsl:otherwise>
        </xsl:choose>
      </dd>
    </dl>
    <!-- Addresses of other sites, shown as text: the pages link only to this server. -->
    <xsl:if test="URLs">
      <h2>[$Help and support$]</h2>
      <dl class="qm-facts">
        <dt>[$Support$]</dt>
        <dd><xsl:value-of select="URLs/URL_QM_SUPPORT"/></dd>
        <dt>[$Frequently asked questions$]</dt>
        <dd><xsl:value-of select="URLs/URL_FAQ"/></dd>
        <dt>[$Release notes$]</dt>
        <dd><xsl:value-of select="URLs/URL_QM_RELNOTES"/></dd>
      </dl>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
